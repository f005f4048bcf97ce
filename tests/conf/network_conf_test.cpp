// The keys for networks other than the main ones: the Ethereum chain id and the token
// contract of each coin on each chain, in every file format and from the environment;
// all unset when absent.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "conf/conf.h"
#include "key_tables.h"

namespace corvane::conf {
namespace {

// Checks the optional chain id and the token contract texts as they pass through the file decoder,
// the environment loader, the chain id parser and the describing function. Table rows for files
// are decoded over a planted address, and rows for the environment are loaded without a file; both
// compare the outcome with the row's expected values. A separate test carries one Conf through
// several files in turn to show how layers combine. The chain id is an optional, so "unset" is
// distinct from a number, while an unset contract is an empty text.
constexpr const char* kOtherEthToken = "0x1111111111111111111111111111111111111111";
// Stored and compared as plain text, so the decode cases need no valid address here.
constexpr const char* kOtherTronToken = "TConfTextOnlyNotCheckedHere111111";

// Unlike a table with default members, each row here spells out its expected values, so a failing
// row still fills the ones that will not be read.
struct KeyCase {
  const char* name;
  Format format;
  const char* text;
  bool ok;
  // Empty means the key must stay unset. There is no need for a row expecting 0, because zero is
  // refused as a chain id.
  std::optional<std::uint64_t> wantChainId;
  const char* wantEthUsdt;
  const char* wantTronUsdc;
  const char* wantError;  // part of the error text
};

class NetworkKeys : public ::testing::TestWithParam<KeyCase> {};

// Decodes over an otherwise default Conf, so an unset chain id at the end means that the text did
// not set it.
TEST_P(NetworkKeys, Decode) {
  const auto& c = GetParam();
  Conf got;
  auto st = decodeOverKept(got, c.text, c.format);
  ASSERT_TRUE(wentAsExpected(st, c.ok, c.wantError));
  if (!c.ok) {
    // A failed file changes nothing.
    EXPECT_FALSE(got.EthChainId.has_value());
    // A contract is a text with no separate unset state, so empty is what "unchanged" looks like
    // here.
    EXPECT_EQ(got.EthUsdtContract, "");
    return;
  }
  // Compares two optionals: they match when both are empty or both hold the same number, so one
  // line covers the set and the unset rows.
  EXPECT_EQ(got.EthChainId, c.wantChainId);
  EXPECT_EQ(got.EthUsdtContract, c.wantEthUsdt);
  EXPECT_EQ(got.TronUsdcContract, c.wantTronUsdc);
  EXPECT_EQ(got.SealwrightAddr, kKeptAddr);
}

// These texts live at namespace scope because the table keeps c_str() pointers into them, and
// those pointers must stay valid until the last test has run.
const std::string kYamlAll = std::string("ethchainid: 11155111\n") +
                             "ethusdtcontract: " + kOtherEthToken + "\n" +
                             "tronusdccontract: " + kOtherTronToken + "\n";
// The quotes around each contract are split over neighbouring pieces: the first raw string ends
// with an opening quote, the next begins with the closing one. The capitalised keys are deliberate
// input, as JSON keys are matched in any case.
const std::string kJsonAll = std::string(R"({"EthChainId": 17000, "EthUsdtContract": ")") +
                             kOtherEthToken + R"(", "TronUsdcContract": ")" + kOtherTronToken +
                             "\"}";
// TOML needs quotes around a text value, which the YAML text above does without.
const std::string kTomlAll = std::string("ethchainid = 11155111\nethusdtcontract = \"") +
                             kOtherEthToken + "\"\ntronusdccontract = \"" + kOtherTronToken +
                             "\"\n";

// The chain id limits are tested from both sides: 18446744073709551615 fits in 64 bits and is
// kept, one more is refused. A quoted number such as '17000' is read as 17000 in each of the three
// formats, but 0xaa36a7, 017000 and 5.0 are refused although they denote whole numbers. A null
// leaves the id unset, and zero is an error rather than another way to unset it. YAML keys with
// capitals are skipped, so YamlKeysAreExact succeeds with nothing set.
INSTANTIATE_TEST_SUITE_P(
    Conf, NetworkKeys,
    ::testing::Values(
        KeyCase{"YamlAbsent", Format::Yaml, "sealwrightaddr: kept:1\n", true, std::nullopt, "", "",
                ""},
        KeyCase{"YamlAll", Format::Yaml, kYamlAll.c_str(), true, 11155111, kOtherEthToken,
                kOtherTronToken, ""},
        KeyCase{"YamlChainIdOne", Format::Yaml, "ethchainid: 1\n", true, 1, "", "", ""},
        KeyCase{"YamlChainIdQuoted", Format::Yaml, "ethchainid: '17000'\n", true, 17000, "", "",
                ""},
        KeyCase{"YamlChainIdLargest", Format::Yaml, "ethchainid: 18446744073709551615\n", true,
                UINT64_MAX, "", "", ""},
        KeyCase{"YamlChainIdNull", Format::Yaml, "ethchainid:\n", true, std::nullopt, "", "", ""},
        KeyCase{"YamlChainIdZero", Format::Yaml, "ethchainid: 0\n", false, std::nullopt, "", "",
                "line 1: cannot read !!int `0` as a chain id"},
        KeyCase{"YamlChainIdNegative", Format::Yaml, "ethchainid: -5\n", false, std::nullopt, "",
                "", "as a chain id"},
        KeyCase{"YamlChainIdHex", Format::Yaml, "ethchainid: 0xaa36a7\n", false, std::nullopt, "",
                "", "as a chain id"},
        KeyCase{"YamlChainIdLeadingZero", Format::Yaml, "ethchainid: 017000\n", false, std::nullopt,
                "", "", "as a chain id"},
        KeyCase{"YamlChainIdTooLarge", Format::Yaml, "ethchainid: 18446744073709551616\n", false,
                std::nullopt, "", "", "as a chain id"},
        KeyCase{"YamlChainIdWord", Format::Yaml, "ethchainid: sepolia\n", false, std::nullopt, "",
                "", "cannot read !!str `sepolia` as a chain id"},
        KeyCase{"YamlChainIdFraction", Format::Yaml, "ethchainid: 1.5\n", false, std::nullopt, "",
                "", "as a chain id"},
        KeyCase{"YamlContractList", Format::Yaml, "ethusdtcontract: [a]\n", false, std::nullopt, "",
                "", "as a text"},
        KeyCase{"YamlKeysAreExact", Format::Yaml, "EthChainId: 5\nEthUsdtContract: x\n", true,
                std::nullopt, "", "", ""},
        KeyCase{"JsonAll", Format::Json, kJsonAll.c_str(), true, 17000, kOtherEthToken,
                kOtherTronToken, ""},
        KeyCase{"JsonChainIdText", Format::Json, R"({"ethchainid": "11155111"})", true, 11155111,
                "", "", ""},
        KeyCase{"JsonChainIdNullLeavesIt", Format::Json, R"({"ethchainid": null})", true,
                std::nullopt, "", "", ""},
        KeyCase{"JsonChainIdZero", Format::Json, R"({"ethchainid": 0})", false, std::nullopt, "",
                "", "json: ethchainid: cannot read 0 as a chain id"},
        KeyCase{"JsonChainIdNegative", Format::Json, R"({"ethchainid": -1})", false, std::nullopt,
                "", "", "json: ethchainid: cannot read -1 as a chain id"},
        KeyCase{"JsonChainIdFraction", Format::Json, R"({"ethchainid": 5.0})", false, std::nullopt,
                "", "", "as a chain id"},
        KeyCase{"JsonChainIdBool", Format::Json, R"({"ethchainid": true})", false, std::nullopt, "",
                "", "as a chain id"},
        KeyCase{"JsonContractNumber", Format::Json, R"({"ethusdtcontract": 5})", false,
                std::nullopt, "", "", "json: ethusdtcontract: cannot read number as a text"},
        KeyCase{"TomlAll", Format::Toml, kTomlAll.c_str(), true, 11155111, kOtherEthToken,
                kOtherTronToken, ""},
        KeyCase{"TomlChainIdText", Format::Toml, "ethchainid = \"17000\"\n", true, 17000, "", "",
                ""},
        KeyCase{"TomlChainIdNegative", Format::Toml, "ethchainid = -3\n", false, std::nullopt, "",
                "", "(key \"ethchainid\"): cannot read integer as a chain id"},
        KeyCase{"TomlChainIdFloat", Format::Toml, "ethchainid = 1.0\n", false, std::nullopt, "", "",
                "(key \"ethchainid\"): cannot read float as a chain id"},
        KeyCase{"TomlContractInteger", Format::Toml, "tronusdccontract = 5\n", false, std::nullopt,
                "", "", "(key \"tronusdccontract\"): cannot read integer as a text"}),
    [](const auto& info) { return std::string(info.param.name); });

// A later file replaces, an absent key leaves, an explicit null clears.
TEST(NetworkKeysLayering, LaterFilesReplaceAndNullClears) {
  // One Conf goes through three decodes, and each step relies on what the one before left in it.
  Conf c;
  ASSERT_TRUE(decodeConfig(c, kYamlAll, Format::Yaml));
  // Names neither the chain id nor a contract, so both must survive it.
  ASSERT_TRUE(decodeConfig(c, "sealwrightaddr: x:1\n", Format::Yaml));
  EXPECT_EQ(c.EthChainId, 11155111u);
  EXPECT_EQ(c.EthUsdtContract, kOtherEthToken);
  // Here the null meets values that are already set, which shows that it clears them; the null
  // rows of the table start unset and could not tell clearing from skipping.
  ASSERT_TRUE(decodeConfig(c, "ethchainid:\nethusdtcontract:\n", Format::Yaml));
  EXPECT_FALSE(c.EthChainId.has_value());
  EXPECT_EQ(c.EthUsdtContract, "");
  // Set by the first file and named by neither of the later ones, so it must outlast the clearing
  // of its neighbours.
  EXPECT_EQ(c.TronUsdcContract, kOtherTronToken);
}

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool ok;
  std::optional<std::uint64_t> wantChainId;
  // Holds only the contracts that a row sets; the test expects an empty text for a field missing
  // from this map.
  std::map<std::string, std::string> wantContracts;  // field name -> value
  const char* wantError;
};

class NetworkOverrides : public ::testing::TestWithParam<EnvCase> {};

// Checks the four contracts and the chain id together, so a variable that lands in the wrong field
// shows up twice: once where it is missing and once where it is unexpected.
TEST_P(NetworkOverrides, Apply) {
  const auto& c = GetParam();
  Conf got;
  auto st = loadFromEnv(got, c.env);
  ASSERT_TRUE(wentAsExpected(st, c.ok, c.wantError));
  // After a failed load only the outcome and its message are checked, not what the Conf holds.
  if (!c.ok) return;
  EXPECT_EQ(got.EthChainId, c.wantChainId);
  // The keys must be spelled as in wantContracts, since they are how each value is matched with
  // its expectation.
  std::map<std::string, std::string> contracts = {{"EthUsdtContract", got.EthUsdtContract},
                                                  {"EthUsdcContract", got.EthUsdcContract},
                                                  {"TronUsdtContract", got.TronUsdtContract},
                                                  {"TronUsdcContract", got.TronUsdcContract}};
  for (auto& [field, value] : contracts) {
    // For UpperCase only TronUsdtContract is found, with "Tx"; the other three searches reach the
    // end and expect an empty text.
    auto want = c.wantContracts.find(field);
    EXPECT_EQ(value, want == c.wantContracts.end() ? "" : want->second) << field;
  }
}

// MixedCase gives the four contracts different texts so that swapped fields cannot pass. An empty
// chain id variable counts as unset, although an empty text handed straight to parseChainId is not
// a chain id.
INSTANTIATE_TEST_SUITE_P(
    Conf, NetworkOverrides,
    ::testing::Values(
        EnvCase{"None", {}, true, std::nullopt, {}, ""},
        EnvCase{"MixedCase",
                {{"CORVANE_EthChainId", "17000"},
                 {"CORVANE_EthUsdtContract", "0xa"},
                 {"CORVANE_EthUsdcContract", "0xb"},
                 {"CORVANE_TronUsdtContract", "Ta"},
                 {"CORVANE_TronUsdcContract", "Tb"}},
                true,
                17000,
                {{"EthUsdtContract", "0xa"},
                 {"EthUsdcContract", "0xb"},
                 {"TronUsdtContract", "Ta"},
                 {"TronUsdcContract", "Tb"}},
                ""},
        EnvCase{"UpperCase",
                {{"CORVANE_ETHCHAINID", "11155111"}, {"CORVANE_TRONUSDTCONTRACT", "Tx"}},
                true,
                11155111,
                {{"TronUsdtContract", "Tx"}},
                ""},
        EnvCase{"EmptyIsUnset", {{"CORVANE_EthChainId", ""}}, true, std::nullopt, {}, ""},
        EnvCase{"ChainIdNotANumber",
                {{"CORVANE_EthChainId", "sepolia"}},
                false,
                std::nullopt,
                {},
                "EthChainId: cannot read \"sepolia\" as a chain id"},
        EnvCase{"ChainIdZero",
                {{"CORVANE_EthChainId", "0"}},
                false,
                std::nullopt,
                {},
                "as a chain id"}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the parser directly, with no file format in between that could trim or convert the text
// first.
TEST(ParseChainId, Table) {
  // The rejected values cover different slips: 18446744073709551616 would wrap to 0, while
  // 99999999999999999999 has the same 20 digits as the largest valid id, so counting digits would
  // not catch it. Signs, spaces, a leading zero and a hex prefix must fail too, which leaves one
  // accepted spelling for each id.
  struct {
    const char* text;
    std::optional<std::uint64_t> want;
  } const cases[] = {
      {"1", 1},
      {"17000", 17000},
      {"11155111", 11155111},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"01", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseChainId(c.text), c.want) << c.text;
}

// An unset key must leave no trace in the text, not even its name with an empty value.
TEST(NetworkKeysDescribe, ShowsOnlyWhatIsSet) {
  Conf c;
  EXPECT_EQ(describe(c).find("chainid"), std::string::npos);
  // The shared ending of the contract names, so one search covers them together.
  EXPECT_EQ(describe(c).find("contract"), std::string::npos);
  c.EthChainId = 17000;
  c.TronUsdtContract = kOtherTronToken;
  // Taken once, after both assignments, so that the three searches look at the same text.
  const std::string text = describe(c);
  EXPECT_NE(text.find(" ethchainid=17000"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(" tronusdtcontract=") + kOtherTronToken), std::string::npos)
      << text;
  // The Tron USDT contract is set and shown, so this confirms that the Ethereum one with the
  // similar name is not shown along with it.
  EXPECT_EQ(text.find("ethusdtcontract"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::conf
