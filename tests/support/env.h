#pragma once
// The environment the test scripts hand to the tests: peers' addresses and whether a
// missing peer may skip a test instead of failing it.

#include <cstdlib>
#include <string>

namespace corvane::testsupport {

inline std::string envOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

// CORVANE_ALLOW_SKIP=1: a test whose peer is not set up skips; otherwise it fails, so
// that scripts/test never passes on a peer it did not start.
inline bool allowSkip() { return envOr("CORVANE_ALLOW_SKIP") == "1"; }

}  // namespace corvane::testsupport
