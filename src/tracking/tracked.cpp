/*
 * Maps each tracking state to its text and back through one table, so that both directions agree.
 */
#include "tracking/tracked.h"

#include <array>
#include <utility>

namespace corvane::tracking {
namespace {

constexpr std::array<std::pair<TrackState, std::string_view>, 5> kNames = {{
    {TrackState::Pending, "pending"},
    {TrackState::Mined, "mined"},
    {TrackState::Confirmed, "confirmed"},
    {TrackState::Failed, "failed"},
    {TrackState::Stuck, "stuck"},
}};

}  // namespace

std::string_view trackStateName(TrackState s) {
  for (const auto& [state, name] : kNames) {
    if (state == s) return name;
  }
  // Reached only by a value with no entry in kNames.
  return "unknown";
}

// Matches exactly: "Mined" or "unknown" gives nullopt.
std::optional<TrackState> parseTrackState(std::string_view text) {
  for (const auto& [state, name] : kNames) {
    if (name == text) return state;
  }
  return std::nullopt;
}

}  // namespace corvane::tracking
