/*
 * Has the server format times as text, then shortens that text and adds the zone mark.
 */
#include "ledger/columns.h"

namespace corvane::ledger::column {

std::string timeColumn(const char* name) {
  return std::string("DATE_FORMAT(`") + name + "`, '%Y-%m-%dT%H:%i:%s.%f')";
}

std::string text(const Row& row, std::size_t i) {
  return i < row.size() && row[i] ? *row[i] : std::string();
}

std::string utcText(const Row& row, std::size_t i) {
  std::string t = text(row, i);
  if (t.empty()) return t;
  // Cuts to three decimals without rounding: with the dot at 19, 26 characters become 23, so
  // .123999 gives .123.
  if (auto dot = t.find('.'); dot != std::string::npos && t.size() > dot + 4) t.resize(dot + 4);
  return t + "Z";
}

}  // namespace corvane::ledger::column
