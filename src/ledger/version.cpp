/*
 * Maps a version text to feature flags: MariaDB is judged by comparing its leading numbers, other
 * servers by prefix alone, and nothing is kept between calls.
 */
#include "ledger/version.h"

#include <cstdint>
#include <vector>

namespace corvane::ledger {
namespace {

// The leading dot-separated numbers: "10.11.19-MariaDB-0+deb12u1" -> 10, 11, 19.
std::vector<std::uint64_t> leadingNumbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    std::uint64_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Once n reaches 1'000'000'000 further digits are consumed but ignored, so n stays below
      // 10'000'000'000 and cannot overflow.
      if (n < 1'000'000'000) n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
    }
    numbers.push_back(n);
    if (i < text.size() && text[i] == '.') {
      ++i;
    } else {
      break;
    }
  }
  return numbers;
}

bool atLeast(const std::vector<std::uint64_t>& have, const std::vector<std::uint64_t>& want) {
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A missing component counts as 0: {10} fails against {10, 5}, while {11} passes on its first
    // number.
    std::uint64_t h = i < have.size() ? have[i] : 0;
    if (h != want[i]) return h > want[i];
  }
  return true;
}

}  // namespace

VersionRules versionRules(std::string_view version) {
  VersionRules rules;
  bool mariadb = version.find("MariaDB") != std::string_view::npos;
  if (mariadb) {
    // Older MariaDB servers announce themselves as "5.5.5-10.x.y-MariaDB" so that
    // MySQL clients accept them; the real version follows the prefix.
    std::string_view number = version;
    if (number.starts_with("5.5.5-")) number.remove_prefix(6);
    rules.insertReturning = atLeast(leadingNumbers(number), {10, 5});
    return rules;
  }
  // For example, 5.5.62 clears the flag, while 5.7.44 and 8.0.36 keep the default.
  if (version.starts_with("5.") && !version.starts_with("5.6.") && !version.starts_with("5.7.")) {
    rules.fractionalTime = false;
  }
  return rules;
}

}  // namespace corvane::ledger
