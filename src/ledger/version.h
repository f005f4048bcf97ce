#pragma once
// What the server's version text ("SELECT VERSION()") settles for the rest of the run.

#include <string_view>

namespace corvane::ledger {

struct VersionRules {
  // MariaDB 10.5 and later: INSERT ... RETURNING `id`; otherwise the last-insert id.
  bool insertReturning = false;
  // false on MySQL servers older than 5.6 (version "5.x", x not 6 or 7): their
  // datetime columns cannot hold fractional seconds.
  bool fractionalTime = true;
  bool operator==(const VersionRules&) const = default;
};

// Pure; any text is accepted (unknown forms give the defaults above).
VersionRules versionRules(std::string_view version);

}  // namespace corvane::ledger
