/*
 * Converts states to text and back, and decides whether a retry asks for the same transfer as the
 * first request.
 */
#include "journal/entry.h"

#include "common/bigint.h"

namespace corvane::journal {

std::string_view stateName(State state) {
  switch (state) {
    case State::Claimed: return "claimed";
    case State::Signed: return "signed";
    case State::Succeeded: return "succeeded";
    case State::Failed: return "failed";
  }
  return "failed";
}

std::optional<State> parseState(std::string_view text) {
  // Searching through stateName keeps both directions in step; the match is exact, including case.
  for (State s : {State::Claimed, State::Signed, State::Succeeded, State::Failed}) {
    if (stateName(s) == text) return s;
  }
  return std::nullopt;
}

namespace {

bool sameAmount(const std::string& a, const std::string& b) {
  // Identical text matches even if parseDecimal cannot read it; differing texts must both parse to
  // equal values.
  if (a == b) return true;
  auto x = parseDecimal(a);
  auto y = parseDecimal(b);
  return x && y && *x == *y;
}

}  // namespace

bool sameTransfer(const Request& first, const Request& retry) {
  return first.id == retry.id && first.network == retry.network && first.coin == retry.coin &&
         first.from == retry.from && first.to == retry.to && sameAmount(first.amount, retry.amount);
}

}  // namespace corvane::journal
