#pragma once
// How many transfers the journal holds in each state, and how long the oldest unfinished
// one (claimed or signed) has waited: what an operator watches to see transfers left
// open. One grouped query over the state index, for the admin listener's scrapes.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/result.h"
#include "journal/entry.h"
#include "ledger/pool.h"

namespace corvane::journal {

struct Census {
  // Every state, in the order of State, with 0 where the journal has none.
  std::array<std::pair<State, std::int64_t>, 4> byState{
      {{State::Claimed, 0}, {State::Signed, 0}, {State::Succeeded, 0}, {State::Failed, 0}}};
  // None: nothing is unfinished.
  std::optional<double> oldestUnfinishedSeconds;
};

// Counted by the database, its clock for the age. A row in a state this build does not
// know is left out rather than failing the count.
[[nodiscard]] Result<Census> takeCensus(ledger::ConnectionPool& pool);

}  // namespace corvane::journal
