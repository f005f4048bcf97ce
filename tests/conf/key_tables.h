#pragma once
// What the key tables of the conf tests share: a case decodes one file text over a
// configuration that already holds a key the text does not name (which must be kept), or
// loads with no file and only an environment of its own.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "conf/conf.h"

namespace corvane::conf {

// The key each decode case starts with and expects back unchanged.
inline constexpr const char* kKeptAddr = "kept:1";

// `got` with SealwrightAddr set to kKeptAddr, then `text` decoded over it.
[[nodiscard]] inline Status decodeOverKept(Conf& got, std::string_view text, Format format) {
  got.SealwrightAddr = kKeptAddr;
  return decodeConfig(got, text, format);
}

// Whether `st` went as the case wants: a success, or a failure whose message holds
// `wantError`; the message is shown when it did not.
inline ::testing::AssertionResult wentAsExpected(const Status& st, bool ok,
                                                 std::string_view wantError = "") {
  if (st) {
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "succeeded, wanted an error with \"" << wantError << "\"";
  }
  const std::string& message = st.error().message();
  if (ok) return ::testing::AssertionFailure() << "failed: " << message;
  if (message.find(wantError) == std::string::npos) {
    return ::testing::AssertionFailure() << "the error lacks \"" << wantError << "\": " << message;
  }
  return ::testing::AssertionSuccess();
}

// Loads as a development instance whose file does not exist, so only `env` (names as
// the process would see them) sets anything.
[[nodiscard]] inline Status loadFromEnv(Conf& got, const std::map<std::string, std::string>& env) {
  LoadContext ctx;
  ctx.environment = "development";
  ctx.getenv = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return loadConfig(got, "/nonexistent/corvane-keys.yaml", ctx);
}

}  // namespace corvane::conf
