// The key that sends an Ethereum transfer's estimation reads as one batch, in every file
// format and from the environment: off when nothing sets it.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "conf/conf.h"
#include "key_tables.h"

namespace corvane::conf {
namespace {

struct KeyCase {
  const char* name;
  Format format;
  const char* text;
  bool ok;
  bool want = false;
  const char* wantError = "";  // part of the error text
};

class EthBatchKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(EthBatchKeys, Decode) {
  const auto& c = GetParam();
  Conf got;
  auto st = decodeOverKept(got, c.text, c.format);
  ASSERT_TRUE(wentAsExpected(st, c.ok, c.wantError));
  EXPECT_EQ(got.EthBatch, c.want);
  if (c.ok) EXPECT_EQ(got.SealwrightAddr, kKeptAddr);
}

INSTANTIATE_TEST_SUITE_P(
    Conf, EthBatchKeys,
    ::testing::Values(KeyCase{"YamlAbsentIsOff", Format::Yaml, "sealwrightaddr: kept:1\n", true,
                              false},
                      KeyCase{"YamlTrue", Format::Yaml, "ethbatch: true\n", true, true},
                      KeyCase{"YamlFalse", Format::Yaml, "ethbatch: false\n", true, false},
                      KeyCase{"YamlKeyIsExact", Format::Yaml, "EthBatch: true\n", true, false},
                      KeyCase{"YamlOnIsNotABool", Format::Yaml, "ethbatch: on\n", false, false,
                              "yaml: wrong kind of value"},
                      KeyCase{"JsonTrueAnyCase", Format::Json, R"({"EthBatch": true})", true, true},
                      KeyCase{"JsonText", Format::Json, R"({"ethbatch": "true"})", false, false,
                              "json: ethbatch: cannot read string as a bool"},
                      KeyCase{"TomlTrue", Format::Toml, "ethbatch = true\n", true, true},
                      KeyCase{"TomlNumber", Format::Toml, "ethbatch = 1\n", false, false,
                              "(key \"ethbatch\"): cannot read integer as a bool"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool ok;
  bool want = false;
};

class EthBatchOverrides : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EthBatchOverrides, Apply) {
  const auto& c = GetParam();
  Conf got;
  auto st = loadFromEnv(got, c.env);
  ASSERT_TRUE(wentAsExpected(st, c.ok));
  EXPECT_EQ(got.EthBatch, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Conf, EthBatchOverrides,
    ::testing::Values(EnvCase{"None", {}, true, false},
                      EnvCase{"MixedCase", {{"CORVANE_EthBatch", "true"}}, true, true},
                      EnvCase{"UpperCase", {{"CORVANE_ETHBATCH", "true"}}, true, true},
                      EnvCase{"EmptyIsUnset", {{"CORVANE_EthBatch", ""}}, true, false},
                      EnvCase{"NotABool", {{"CORVANE_EthBatch", "maybe"}}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EthBatchDescribe, ShownOnlyWhenOn) {
  Conf c;
  EXPECT_EQ(describe(c).find("ethbatch"), std::string::npos);
  c.EthBatch = true;
  EXPECT_NE(describe(c).find(" ethbatch=true"), std::string::npos);
}

}  // namespace
}  // namespace corvane::conf
