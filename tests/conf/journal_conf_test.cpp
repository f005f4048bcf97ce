// The transfer journal's keys and the drain limit, in every file format and from the
// environment: the journal is off and the drain limit is 30 s when nothing is set.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "conf/conf.h"
#include "key_tables.h"

namespace corvane::conf {
namespace {

// Runs two table-driven suites, one over decoded file text and one over environment variables, and
// then checks the described text. A file case plants an address through decodeOverKept, decodes
// its text over it and compares the result; an environment case starts from a fresh Conf in
// loadFromEnv, so it ends with the defaults plus its own variables. Both suites take their
// expected values from Want, whose member defaults repeat the settings expected when nothing is
// set, so {} in a row means that nothing changed.
struct Want {
  bool enabled = false;
  unsigned every = 30;
  unsigned after = 60;
  unsigned drain = 30;
};

struct KeyCase {
  // Becomes the suffix of the test's name, so it must be unique in its table and a valid
  // GoogleTest name.
  const char* name;
  Format format;
  const char* text;
  bool ok;
  Want want;
  // Compared only when the row expects a failure. Left empty, it would accept any error, because
  // an empty text is found in every message.
  const char* wantError = "";  // part of the error text
};

class JournalKeys : public ::testing::TestWithParam<KeyCase> {};

// Both paths start from a default Conf with only the address planted, so what differs afterwards
// came from the text.
TEST_P(JournalKeys, Decode) {
  const auto& c = GetParam();
  Conf got;
  auto st = decodeOverKept(got, c.text, c.format);
  // An assertion that stops the test: with the wrong outcome, the comparisons below would only add
  // noise.
  ASSERT_TRUE(wentAsExpected(st, c.ok, c.wantError));
  if (!c.ok) {
    // The defaults serve as the "before" state here, since nothing but the address was set ahead
    // of the decode.
    EXPECT_EQ(got.Journal, journalSetting{}) << "a failed file changes nothing";
    EXPECT_EQ(got.DrainSeconds, kDefaultDrainSeconds);
    return;
  }
  EXPECT_EQ(got.Journal.Enabled, c.want.enabled);
  EXPECT_EQ(got.Journal.RecoverEvery, c.want.every);
  EXPECT_EQ(got.Journal.RecoverAfter, c.want.after);
  EXPECT_EQ(got.DrainSeconds, c.want.drain);
  // Shows that decoding lays a file over the configuration rather than starting it afresh.
  EXPECT_EQ(got.SealwrightAddr, kKeptAddr);
}

// Want is filled in the order enabled, every, after, drain. YamlAll writes recoverafter: 0 and
// expects 0, not the default 60, so a zero counts as a value and not as an absent key.
// YamlDrainTooBig uses 4294967296, which is 2^32 and would wrap to 0 in a 32-bit unsigned; it must
// be refused instead. Capitalised keys are ignored without an error in YAML but accepted in JSON.
INSTANTIATE_TEST_SUITE_P(
    Conf, JournalKeys,
    ::testing::Values(
        KeyCase{"YamlAbsent", Format::Yaml, "sealwrightaddr: kept:1\n", true, {}},
        KeyCase{"YamlAll", Format::Yaml,
                "journal:\n  enabled: true\n  recoverevery: 5\n  recoverafter: 0\n"
                "drainseconds: 90\n",
                true, Want{true, 5, 0, 90}},
        KeyCase{"YamlEnabledOnly", Format::Yaml, "journal:\n  enabled: true\n", true,
                Want{true, 30, 60, 30}},
        KeyCase{"YamlNullJournalIsOff", Format::Yaml, "journal:\n", true, {}},
        KeyCase{"YamlEnabledYesIsNotABool",
                Format::Yaml,
                "journal:\n  enabled: yes\n",
                false,
                {},
                "cannot read"},
        KeyCase{"YamlNegativeDrain",
                Format::Yaml,
                "drainseconds: -1\n",
                false,
                {},
                "a whole number of 0 or more"},
        KeyCase{"YamlQuotedDrain",
                Format::Yaml,
                "drainseconds: '5'\n",
                false,
                {},
                "a whole number of 0 or more"},
        KeyCase{"YamlDrainTooBig",
                Format::Yaml,
                "drainseconds: 4294967296\n",
                false,
                {},
                "a whole number of 0 or more"},
        KeyCase{"YamlJournalList",
                Format::Yaml,
                "journal: [true]\n",
                false,
                {},
                "the journal settings"},
        KeyCase{"YamlKeysAreExact",
                Format::Yaml,
                "Journal:\n  enabled: true\nDrainSeconds: 1\n",
                true,
                {}},
        KeyCase{"JsonAnyCase", Format::Json,
                R"({"Journal": {"Enabled": true, "RecoverEvery": 2, "RecoverAfter": 3},
                    "DrainSeconds": 0})",
                true, Want{true, 2, 3, 0}},
        KeyCase{"JsonEnabledText",
                Format::Json,
                R"({"journal": {"enabled": "true"}})",
                false,
                {},
                "json: journal.enabled: cannot read string as a bool"},
        KeyCase{"JsonDrainFraction",
                Format::Json,
                R"({"drainseconds": 1.5})",
                false,
                {},
                "json: drainseconds: cannot read number as a whole number of 0 or more"},
        KeyCase{"TomlAll", Format::Toml,
                "drainseconds = 7\n[journal]\nenabled = true\nrecoverevery = 0\n", true,
                Want{true, 0, 60, 7}},
        KeyCase{"TomlNegative",
                Format::Toml,
                "[journal]\nrecoverafter = -5\n",
                false,
                {},
                "(key \"journal.recoverafter\"): cannot read integer as a whole number"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EnvCase {
  const char* name;
  // Full variable names with their prefix, handed to the loader in place of the real environment.
  std::map<std::string, std::string> env;
  bool ok;
  Want want;
};

class JournalOverrides : public ::testing::TestWithParam<EnvCase> {};

// Same comparison as for files, without the planted address, because loadFromEnv plants none.
TEST_P(JournalOverrides, Apply) {
  const auto& c = GetParam();
  Conf got;
  auto st = loadFromEnv(got, c.env);
  // No error text is passed, so a row that expects failure accepts whichever message comes back.
  ASSERT_TRUE(wentAsExpected(st, c.ok));
  if (!c.ok) return;
  EXPECT_EQ(got.Journal.Enabled, c.want.enabled);
  EXPECT_EQ(got.Journal.RecoverEvery, c.want.every);
  EXPECT_EQ(got.Journal.RecoverAfter, c.want.after);
  EXPECT_EQ(got.DrainSeconds, c.want.drain);
}

// WholeMapThenKey sets the journal as one inline map and then one key of it: 9 comes from the map,
// 1 from the single key, and the drain limit stays at 30. A variable that is present but empty
// leaves the default, so EmptyIsUnset expects {} and not an error about an unreadable bool or
// number.
INSTANTIATE_TEST_SUITE_P(
    Conf, JournalOverrides,
    ::testing::Values(EnvCase{"None", {}, true, {}},
                      EnvCase{"MixedCase",
                              {{"CORVANE_Journal_Enabled", "true"},
                               {"CORVANE_Journal_RecoverEvery", "3"},
                               {"CORVANE_Journal_RecoverAfter", "4"},
                               {"CORVANE_DrainSeconds", "5"}},
                              true,
                              Want{true, 3, 4, 5}},
                      EnvCase{"UpperCase",
                              {{"CORVANE_JOURNAL_ENABLED", "true"}, {"CORVANE_DRAINSECONDS", "0"}},
                              true,
                              Want{true, 30, 60, 0}},
                      EnvCase{"WholeMapThenKey",
                              {{"CORVANE_Journal", "{enabled: true, recoverevery: 9}"},
                               {"CORVANE_Journal_RecoverAfter", "1"}},
                              true,
                              Want{true, 9, 1, 30}},
                      EnvCase{"EmptyIsUnset",
                              {{"CORVANE_Journal_Enabled", ""}, {"CORVANE_DrainSeconds", ""}},
                              true,
                              {}},
                      EnvCase{"DrainNotANumber", {{"CORVANE_DrainSeconds", "soon"}}, false, {}},
                      EnvCase{"EnabledNotABool", {{"CORVANE_Journal_Enabled", "on"}}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Describes the same Conf before and after the change, so the first two searches must come before
// the assignments.
TEST(JournalDescribe, OnlyWhatIsSetIsShown) {
  Conf c;
  EXPECT_EQ(describe(c).find("journal"), std::string::npos);
  EXPECT_EQ(describe(c).find("drain"), std::string::npos);
  c.Journal.Enabled = true;
  c.DrainSeconds = 5;
  // Only Enabled was assigned, so 30 and 60 are the defaults: once the journal is on, its
  // intervals are shown even when nobody set them. The leading space makes the match begin at a
  // new word.
  EXPECT_NE(describe(c).find(" journal=on recoverevery=30 recoverafter=60"), std::string::npos)
      << describe(c);
  EXPECT_NE(describe(c).find(" drainseconds=5"), std::string::npos) << describe(c);
}

}  // namespace
}  // namespace corvane::conf
