/*
 * Runs one grouped query on a pooled connection and folds its rows into a Census whose counts
 * start at zero. A failed lease, query or count ends the call with an error, while an unreadable
 * age counts as zero.
 */
#include "journal/census.h"

#include <charconv>
#include <string>

#include "journal/schema.h"

namespace corvane::journal {
namespace {

const std::string kCensus =
    std::string(
        "SELECT `state`, COUNT(*), "
        "TIMESTAMPDIFF(MICROSECOND, MIN(`created_at`), UTC_TIMESTAMP(3)) FROM `") +
    kTable + "` GROUP BY `state`";

template <class T>
bool readNumber(const std::optional<std::string>& field, T& out) {
  // A NULL column has no number, and from_chars stops at the first foreign character, so the end
  // check refuses "12x".
  if (!field) return false;
  auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), out);
  return ec == std::errc() && end == field->data() + field->size();
}

}  // namespace

Result<Census> takeCensus(ledger::ConnectionPool& pool) {
  auto lease = pool.acquire();
  if (!lease) return lease.error();
  auto rows = (*lease)->query(kCensus);
  if (!rows) return rows.error();
  Census census;
  for (const auto& row : *rows) {
    if (row.size() < 3 || !row[0]) continue;
    auto state = parseState(*row[0]);
    if (!state) continue;
    std::int64_t count = 0;
    if (!readNumber(row[1], count)) return fail("journal census: unreadable count");
    // The state's numeric value is the index, so byState must keep the enum's order.
    census.byState[static_cast<std::size_t>(*state)].second = count;
    if (isFinal(*state)) continue;
    std::int64_t micros = 0;
    // The database's clock may lag a fresh row's time by a little: never a negative age.
    if (!readNumber(row[2], micros)) micros = 0;
    const double seconds = micros > 0 ? static_cast<double>(micros) / 1e6 : 0.0;
    // Each unfinished state brings its own oldest age and the larger wins: 2500000 and 4000000
    // microseconds give 4.0.
    if (!census.oldestUnfinishedSeconds || seconds > *census.oldestUnfinishedSeconds) {
      census.oldestUnfinishedSeconds = seconds;
    }
  }
  return census;
}

}  // namespace corvane::journal
