// Managed nonces and the receipt tracker's keys, in every file format and from the
// environment: both off, with the stated defaults, when nothing is set.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "conf/conf.h"
#include "key_tables.h"

namespace corvane::conf {
namespace {

// Compares whole tracking settings, and the nonce switch beside them, after decoding file text or
// loading environment variables. This helper builds the expected settings for the tables: the
// values that rows change most come first, and the depths and batch size fall back to defaults, so
// a short call still yields a complete value. File rows run over a planted address that must
// survive, environment rows run with no file, and a last test checks how the settings are
// described.
trackingSetting tracking(bool enabled, unsigned every, unsigned bumpAfter, unsigned maxFeeCap,
                         unsigned ethDepth = 12, unsigned tronDepth = 19, unsigned batch = 50) {
  // The struct's member order differs from the parameter order, so the arguments are rearranged
  // here. For example, tracking(true, 1, 4, 0, 2, 3, 7) becomes {true, 1, 7, 2, 3, 4, 0}: batch 7
  // moves to third place, and the bump and fee cap values go last. As most members are plain
  // numbers, a swap would still compile.
  return trackingSetting{enabled, every, batch, ethDepth, tronDepth, bumpAfter, maxFeeCap};
}

struct KeyCase {
  const char* name;
  Format format;
  const char* text;
  bool ok;
  bool nonces = false;
  // Left out or written as {}, it takes the struct's own defaults.
  trackingSetting want = {};
  const char* wantError = "";  // part of the error text
};

class TrackingKeys : public ::testing::TestWithParam<KeyCase> {};

// The settings are compared as one value, so a row checks the keys it does not name as well as
// those it does.
TEST_P(TrackingKeys, Decode) {
  const auto& c = GetParam();
  Conf got;
  auto st = decodeOverKept(got, c.text, c.format);
  ASSERT_TRUE(wentAsExpected(st, c.ok, c.wantError));
  if (!c.ok) {
    // The Conf began with default settings, so equality with a fresh trackingSetting means that no
    // part of the failed text was kept.
    EXPECT_EQ(got.Tracking, trackingSetting{}) << "a failed file changes nothing";
    EXPECT_FALSE(got.ManagedNonces);
    return;
  }
  EXPECT_EQ(got.ManagedNonces, c.nonces);
  EXPECT_EQ(got.Tracking, c.want);
  EXPECT_EQ(got.SealwrightAddr, kKeptAddr);
}

// The first row spells the defaults out as tracking(false, 5, 0, 500), and YamlNullIsTheDefaults
// expects {}; together they tie the struct's defaults to those numbers. In YamlAll each number
// differs from its default, so a key that was ignored would show. The nonce switch is separate
// from tracking: YamlEnabledOnly turns tracking on and still expects nonces off. A bare 1 is not
// accepted as a bool.
INSTANTIATE_TEST_SUITE_P(
    Conf, TrackingKeys,
    ::testing::Values(
        KeyCase{"YamlAbsentIsOffWithTheDefaults", Format::Yaml, "sealwrightaddr: kept:1\n", true,
                false, tracking(false, 5, 0, 500)},
        KeyCase{"YamlAll", Format::Yaml,
                "managednonces: true\ntracking:\n  enabled: true\n  every: 1\n  batch: 7\n"
                "  ethconfirmations: 2\n  tronconfirmations: 3\n  bumpafterblocks: 4\n"
                "  maxfeecapgwei: 0\n",
                true, true, tracking(true, 1, 4, 0, 2, 3, 7)},
        KeyCase{"YamlEnabledOnly", Format::Yaml, "tracking:\n  enabled: true\n", true, false,
                tracking(true, 5, 0, 500)},
        KeyCase{"YamlNullIsTheDefaults", Format::Yaml, "tracking:\n", true, false, {}},
        KeyCase{"YamlNoncesNotABool",
                Format::Yaml,
                "managednonces: 1\n",
                false,
                false,
                {},
                "cannot read"},
        KeyCase{"YamlNegativeCount",
                Format::Yaml,
                "tracking:\n  bumpafterblocks: -1\n",
                false,
                false,
                {},
                "a whole number of 0 or more"},
        KeyCase{"YamlTrackingList",
                Format::Yaml,
                "tracking: [1]\n",
                false,
                false,
                {},
                "the tracking settings"},
        KeyCase{"JsonAnyCase", Format::Json,
                R"({"ManagedNonces": true, "Tracking": {"Enabled": true, "BumpAfterBlocks": 3,
                    "MaxFeeCapGwei": 90}})",
                true, true, tracking(true, 5, 3, 90)},
        KeyCase{"JsonCountText",
                Format::Json,
                R"({"tracking": {"every": "2"}})",
                false,
                false,
                {},
                "json: tracking.every: cannot read string as a whole number of 0 or more"},
        KeyCase{"TomlAll", Format::Toml,
                "managednonces = true\n[tracking]\nenabled = true\nethconfirmations = 1\n", true,
                true, tracking(true, 5, 0, 500, 1)},
        KeyCase{"TomlNegative",
                Format::Toml,
                "[tracking]\nbatch = -5\n",
                false,
                false,
                {},
                "(key \"tracking.batch\"): cannot read integer as a whole number"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool ok;
  // Stands outside the tracking settings, as ManagedNonces is a key of its own.
  bool nonces = false;
  trackingSetting want = {};
};

class TrackingOverrides : public ::testing::TestWithParam<EnvCase> {};

// Starts from a fresh Conf, so the defaults fill whatever the row's variables do not set.
TEST_P(TrackingOverrides, Apply) {
  const auto& c = GetParam();
  Conf got;
  auto st = loadFromEnv(got, c.env);
  ASSERT_TRUE(wentAsExpected(st, c.ok));
  // The rows that expect failure leave out nonces and want, so there is nothing further to compare
  // for them.
  if (!c.ok) return;
  EXPECT_EQ(got.ManagedNonces, c.nonces);
  EXPECT_EQ(got.Tracking, c.want);
}

// MixedCase gives the six numbers the distinct values 2, 9, 3, 4, 5 and 6, so two variables
// written to each other's field would be noticed. UpperCase sets the bump count while tracking
// stays off, and the count must still be stored. In WholeMapThenKey the map gives 8 for the
// interval and the single variable then changes only the fee cap to 1, leaving the rest of the map
// in force.
INSTANTIATE_TEST_SUITE_P(
    Conf, TrackingOverrides,
    ::testing::Values(EnvCase{"None", {}, true},
                      EnvCase{"MixedCase",
                              {{"CORVANE_ManagedNonces", "true"},
                               {"CORVANE_Tracking_Enabled", "true"},
                               {"CORVANE_Tracking_Every", "2"},
                               {"CORVANE_Tracking_Batch", "9"},
                               {"CORVANE_Tracking_EthConfirmations", "3"},
                               {"CORVANE_Tracking_TronConfirmations", "4"},
                               {"CORVANE_Tracking_BumpAfterBlocks", "5"},
                               {"CORVANE_Tracking_MaxFeeCapGwei", "6"}},
                              true,
                              true,
                              tracking(true, 2, 5, 6, 3, 4, 9)},
                      EnvCase{"UpperCase",
                              {{"CORVANE_MANAGEDNONCES", "true"},
                               {"CORVANE_TRACKING_BUMPAFTERBLOCKS", "2"}},
                              true,
                              true,
                              tracking(false, 5, 2, 500)},
                      EnvCase{"WholeMapThenKey",
                              {{"CORVANE_Tracking", "{enabled: true, every: 8}"},
                               {"CORVANE_Tracking_MaxFeeCapGwei", "1"}},
                              true,
                              false,
                              tracking(true, 8, 0, 1)},
                      EnvCase{"CountNotANumber", {{"CORVANE_Tracking_Every", "often"}}, false},
                      EnvCase{"NoncesNotABool", {{"CORVANE_ManagedNonces", "on"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The searches for absent names must run before the switches are set, as the same Conf is used
// throughout.
TEST(TrackingDescribe, OnlyWhatIsSetIsShown) {
  Conf c;
  EXPECT_EQ(describe(c).find("tracking"), std::string::npos);
  EXPECT_EQ(describe(c).find("managednonces"), std::string::npos);
  c.ManagedNonces = true;
  c.Tracking.Enabled = true;
  // The adjacent literals join into one text, so this fixes the order of the keys and the single
  // spaces between them, not just their presence. Only the two switches were assigned; the numbers
  // are the defaults.
  EXPECT_NE(describe(c).find(" managednonces=true tracking=on every=5 batch=50 "
                             "ethconfirmations=12 tronconfirmations=19 bumpafterblocks=0 "
                             "maxfeecapgwei=500"),
            std::string::npos)
      << describe(c);
}

}  // namespace
}  // namespace corvane::conf
