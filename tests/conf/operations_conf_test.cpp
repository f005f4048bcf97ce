// The operations keys: the admin listener's address and the gRPC health switch, in every
// file format and from the environment; both off when absent.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "conf/conf.h"
#include "key_tables.h"

namespace corvane::conf {
namespace {

// Tests two independent settings, a listening address kept as text and a health switch kept as a
// bool, as read from file text and from environment variables. Each file row is decoded over a
// Conf with a planted address, which must come back unchanged on success; each environment row is
// loaded with no file present. Rows that expect a failure also name part of the message or, for
// the environment, just the failure itself.
struct KeyCase {
  const char* name;
  Format format;
  const char* text;
  bool ok;
  const char* wantListen;
  bool wantHealth;
  const char* wantError;  // part of the error text
};

class OperationsKeys : public ::testing::TestWithParam<KeyCase> {};

// The two settings are compared on each path, so a row that sets one of them also proves that the
// other stayed put.
TEST_P(OperationsKeys, Decode) {
  const auto& c = GetParam();
  Conf got;
  auto st = decodeOverKept(got, c.text, c.format);
  ASSERT_TRUE(wentAsExpected(st, c.ok, c.wantError));
  // Nothing but the address was set before the decode, so off and empty mean that the failed text
  // left no part of itself behind.
  if (!c.ok) {
    EXPECT_EQ(got.AdminListen, "");
    EXPECT_FALSE(got.GrpcHealth);
    return;
  }
  EXPECT_EQ(got.AdminListen, c.wantListen);
  EXPECT_EQ(got.GrpcHealth, c.wantHealth);
  EXPECT_EQ(got.SealwrightAddr, kKeptAddr);
}

// Types are not converted: the JSON number 9464 is no text for the address, and the quoted "true"
// is no bool in JSON or TOML. YAML's yes is read as a text and refused as well. A null switch is
// accepted and ends off, the same result as false or an absent key.
INSTANTIATE_TEST_SUITE_P(
    Conf, OperationsKeys,
    ::testing::Values(
        KeyCase{"YamlAbsent", Format::Yaml, "sealwrightaddr: kept:1\n", true, "", false, ""},
        KeyCase{"YamlBoth", Format::Yaml, "adminlisten: 127.0.0.1:9464\ngrpchealth: true\n", true,
                "127.0.0.1:9464", true, ""},
        KeyCase{"YamlHealthFalse", Format::Yaml, "grpchealth: false\n", true, "", false, ""},
        KeyCase{"YamlHealthNull", Format::Yaml, "grpchealth:\n", true, "", false, ""},
        KeyCase{"YamlHealthYesIsNotABool", Format::Yaml, "grpchealth: yes\n", false, "", false,
                "cannot read !!str `yes` as a bool"},
        KeyCase{"YamlHealthList", Format::Yaml, "grpchealth: [true]\n", false, "", false,
                "as a bool"},
        KeyCase{"YamlListenList", Format::Yaml, "adminlisten: [a]\n", false, "", false,
                "as a text"},
        KeyCase{"YamlKeysAreExact", Format::Yaml, "AdminListen: 127.0.0.1:1\nGrpcHealth: true\n",
                true, "", false, ""},
        KeyCase{"JsonBoth", Format::Json,
                R"({"AdminListen": "127.0.0.1:9464", "GrpcHealth": true})", true, "127.0.0.1:9464",
                true, ""},
        KeyCase{"JsonHealthText", Format::Json, R"({"grpchealth": "true"})", false, "", false,
                "json: grpchealth: cannot read string as a bool"},
        KeyCase{"JsonListenNumber", Format::Json, R"({"adminlisten": 9464})", false, "", false,
                "json: adminlisten: cannot read number as a text"},
        KeyCase{"TomlBoth", Format::Toml, "adminlisten = \"127.0.0.1:9464\"\ngrpchealth = true\n",
                true, "127.0.0.1:9464", true, ""},
        KeyCase{"TomlHealthText", Format::Toml, "grpchealth = \"true\"\n", false, "", false,
                "(key \"grpchealth\"): cannot read string as a bool"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool ok;
  // Expected as the exact text given in the variable, port included.
  const char* wantListen;
  bool wantHealth;
};

class OperationsOverrides : public ::testing::TestWithParam<EnvCase> {};

// Loads into a fresh Conf, so a row's expected values are the defaults wherever it sets no
// variable.
TEST_P(OperationsOverrides, Apply) {
  const auto& c = GetParam();
  Conf got;
  auto st = loadFromEnv(got, c.env);
  // Called without an error text, so HealthNotABool requires a failure but not a particular
  // message.
  ASSERT_TRUE(wentAsExpected(st, c.ok));
  if (!c.ok) return;
  EXPECT_EQ(got.AdminListen, c.wantListen);
  EXPECT_EQ(got.GrpcHealth, c.wantHealth);
}

// Environment values are always text, so "true" is read as a bool here although the same quoted
// text is refused in a JSON file. EmptyIsUnset shows that an empty switch is skipped, while
// "maybe" is an error.
INSTANTIATE_TEST_SUITE_P(
    Conf, OperationsOverrides,
    ::testing::Values(
        EnvCase{"None", {}, true, "", false},
        EnvCase{"MixedCase",
                {{"CORVANE_AdminListen", "127.0.0.1:9464"}, {"CORVANE_GrpcHealth", "true"}},
                true,
                "127.0.0.1:9464",
                true},
        EnvCase{"UpperCase",
                {{"CORVANE_ADMINLISTEN", "0.0.0.0:9100"}, {"CORVANE_GRPCHEALTH", "false"}},
                true,
                "0.0.0.0:9100",
                false},
        EnvCase{"EmptyIsUnset",
                {{"CORVANE_AdminListen", ""}, {"CORVANE_GrpcHealth", ""}},
                true,
                "",
                false},
        EnvCase{"HealthNotABool", {{"CORVANE_GrpcHealth", "maybe"}}, false, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::conf
