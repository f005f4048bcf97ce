// The server's version text and the column descriptions it reports, as the migration
// reads them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/migration.h"
#include "ledger/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = corvane::ledger::versionRules(text);
  // Split the rest into fields: name, type, then flags from the bytes.
  std::vector<corvane::ledger::ColumnInfo> columns;
  std::vector<std::string> indexes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto sep = line.find(' ');
    corvane::ledger::ColumnInfo c;
    c.name = std::string(line.substr(0, sep));
    if (sep != std::string_view::npos) c.dataType = std::string(line.substr(sep + 1));
    c.nullable = (line.size() % 2) == 0;
    if (line.size() % 3 == 0) c.precision = line.size() % 7;
    if (line.size() % 5 == 0) c.maxLength = line.size();
    if (line.size() % 11 == 0) c.defaultValue = std::string(line);
    columns.push_back(std::move(c));
    indexes.emplace_back(line);
  }
  auto plan = corvane::ledger::migrationPlan(columns, indexes, rules);
  if (plan.size() > 13) __builtin_trap();  // 11 columns, 2 indexes at most
  return 0;
}
