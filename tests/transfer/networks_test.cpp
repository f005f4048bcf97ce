// The configured chain id and token contracts as start-up reads them: each contract in
// its chain's strict address form, never the zero address, never one contract for both
// tokens of a chain; nothing configured gives the main networks.

#include "transfer/networks.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::transfer {
namespace {

using chain::Coin;
using chain::Network;

// Any valid addresses will do: none of these is claimed to be a token anywhere.
constexpr const char* kEthA = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
// The same address as kEthA in a single letter case. Such text carries no checksum, so it is
// accepted and rewritten to the checksummed form.
constexpr const char* kEthALower = "0x70997970c51812dc3a010c7d01b50e0d17dc79c8";
constexpr const char* kEthAUpper = "0x70997970C51812DC3A010C7D01B50E0D17DC79C8";
// Differs from kEthA only in the case of one letter. Being mixed case it does claim a checksum,
// and that checksum is wrong.
constexpr const char* kEthABadChecksum = "0x70997970c51812dc3A010C7d01b50e0d17dc79C8";
constexpr const char* kTronA = "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8";
// kTronA with its last character changed from 8 to 9, which breaks the Base58 checksum.
constexpr const char* kTronABadChecksum = "TJRabPrwbZy45sbavfcjinPJC18kjpRTv9";
// Well-formed Base58Check text, so it passes the format check and only the zero-address rule can
// refuse it.
constexpr const char* kTronZero = "T9yD14Nj9j7xAB4dbGeiX9h8unkKHxuWwb";

TEST(Networks, NothingConfiguredIsTheMainNetworks) {
  auto n = networksFrom(conf::Conf{});
  ASSERT_TRUE(n) << n.error().message();
  // An unset id stays empty rather than becoming 1, so a caller can tell "not configured" from
  // "configured as mainnet"; the fallback is applied only by ethChainIdOrMainnet.
  EXPECT_FALSE(n->ethChainId.has_value());
  EXPECT_EQ(n->ethChainIdOrMainnet(), 1u);
  for (const auto& row : chain::assets()) {
    const chain::Asset* got = n->assets.find(row.network, row.coin);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->contract, row.contract);
    EXPECT_EQ(got->decimals, row.decimals);
  }
  // A coin looked up on the wrong chain gives a null pointer, not some default asset.
  EXPECT_EQ(n->assets.find(Network::Tron, Coin::Eth), nullptr);
  EXPECT_EQ(n->assets.find(Network::Eth, Coin::Trx), nullptr);
}

TEST(Networks, ChainIdPassesThrough) {
  conf::Conf c;
  c.EthChainId = 11155111;
  auto n = networksFrom(c);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->ethChainId, 11155111u);
  EXPECT_EQ(n->ethChainIdOrMainnet(), 11155111u);
}

// One configured contract and its outcome. The meaning of want depends on ok: the full expected
// address when true, a fragment of the error message when false.
struct ContractCase {
  const char* name;
  const char* key;  // which field gets `value`
  const char* value;
  bool ok;
  const char* want;  // the canonical text in the table, or part of the error
};

class ContractKeys : public ::testing::TestWithParam<ContractCase> {};

// Returns a pointer into c, valid only while c lives. A key that matches none of the three
// comparisons selects TronUsdcContract, so the keys in the table must be spelled exactly.
std::string* field(conf::Conf& c, const std::string& key) {
  if (key == "ethusdtcontract") return &c.EthUsdtContract;
  if (key == "ethusdccontract") return &c.EthUsdcContract;
  if (key == "tronusdtcontract") return &c.TronUsdtContract;
  return &c.TronUsdcContract;
}

TEST_P(ContractKeys, ReadStrictly) {
  const auto& k = GetParam();
  conf::Conf c;
  *field(c, k.key) = k.value;
  auto n = networksFrom(c);
  // The error is read only when there is no value; it then explains a row that should have been
  // accepted.
  ASSERT_EQ(n.has_value(), k.ok) << (n ? "" : n.error().message());
  if (!k.ok) {
    const std::string& text = n.error().message();
    EXPECT_NE(text.find(k.key), std::string::npos) << "the error names the key: " << text;
    EXPECT_NE(text.find(k.want), std::string::npos) << text;
    return;
  }
  const std::string key = k.key;
  // Network and coin are derived from the key text: "ethusdtcontract" starts with "eth" and
  // contains "usdt", which gives Eth and Usdt. "tronusdccontract" meets neither test and gives
  // Tron and Usdc.
  const Network network = key.rfind("eth", 0) == 0 ? Network::Eth : Network::Tron;
  const Coin coin = key.find("usdt") != std::string::npos ? Coin::Usdt : Coin::Usdc;
  EXPECT_EQ(n->assets.find(network, coin)->contract, k.want);
  // The other token of that chain keeps its main-network contract.
  const Coin other = coin == Coin::Usdt ? Coin::Usdc : Coin::Usdt;
  EXPECT_EQ(n->assets.find(network, other)->contract, chain::findAsset(network, other)->contract);
}

// EthNoPrefix is 42 characters long, the length of a valid address, so length alone would not
// refuse it; EthShort has 39 digits after its prefix. The two SameAsTheOtherToken rows set only
// one key, so the clash is with the other token's main-network contract. The Ethereum one is
// written in lower case while the error shows mixed case, which means contracts must be compared
// by address and not by spelling.
INSTANTIATE_TEST_SUITE_P(
    Networks, ContractKeys,
    ::testing::Values(
        ContractCase{"EthChecksum", "ethusdtcontract", kEthA, true, kEthA},
        ContractCase{"EthLowerBecomesChecksum", "ethusdccontract", kEthALower, true, kEthA},
        ContractCase{"EthUpperBecomesChecksum", "ethusdtcontract", kEthAUpper, true, kEthA},
        ContractCase{"EthWrongChecksum", "ethusdtcontract", kEthABadChecksum, false,
                     "not a valid address (want \"0x\" and 40 hex digits"},
        ContractCase{"EthShort", "ethusdccontract", "0x70997970c51812dc3a010c7d01b50e0d17dc79c",
                     false, "not a valid address"},
        ContractCase{"EthNoPrefix", "ethusdtcontract", "70997970c51812dc3a010c7d01b50e0d17dc79c8ab",
                     false, "not a valid address"},
        ContractCase{"EthNotHex", "ethusdtcontract", "0x70997970c51812dc3a010c7d01b50e0d17dc79cg",
                     false, "not a valid address"},
        ContractCase{"EthTronAddress", "ethusdtcontract", kTronA, false, "not a valid address"},
        ContractCase{"EthZero", "ethusdccontract", "0x0000000000000000000000000000000000000000",
                     false, "the zero address is no token contract"},
        ContractCase{"EthSameAsTheOtherToken", "ethusdccontract",
                     "0xdac17f958d2ee523a2206206994597c13d831ec7", false,
                     "ethusdtcontract and ethusdccontract name the same contract "
                     "0xdAC17F958D2ee523a2206206994597C13D831ec7"},
        ContractCase{"Tron", "tronusdtcontract", kTronA, true, kTronA},
        ContractCase{"TronWrongChecksum", "tronusdccontract", kTronABadChecksum, false,
                     "not a valid address (want a Base58Check TRON address"},
        ContractCase{"TronEthAddress", "tronusdtcontract", kEthA, false, "not a valid address"},
        ContractCase{"TronZero", "tronusdtcontract", kTronZero, false,
                     "the zero address is no token contract"},
        ContractCase{"TronSameAsTheOtherToken", "tronusdccontract", chain::kTronUsdt.data(), false,
                     "tronusdtcontract and tronusdccontract name the same contract"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Networks, TheErrorQuotesTheValue) {
  conf::Conf c;
  c.TronUsdcContract = "TNotAnAddress";
  auto n = networksFrom(c);
  ASSERT_FALSE(n);
  // rfind with position 0 is a prefix test: the message must open with the key and the quoted
  // value, and what follows is left open.
  EXPECT_EQ(n.error().message().rfind("tronusdccontract \"TNotAnAddress\": not a valid address", 0),
            0u)
      << n.error().message();
}

// The duplicate rule has to look at the final pair of contracts. Here USDC takes the main-network
// USDT address on both chains, which is fine because USDT has itself moved to another address.
TEST(Networks, EveryKeyAtOnce) {
  conf::Conf c;
  c.EthChainId = 17000;
  c.EthUsdtContract = kEthALower;
  c.EthUsdcContract = chain::kEthUsdt.data();  // moving a main-network address is allowed
  c.TronUsdtContract = kTronA;
  c.TronUsdcContract = chain::kTronUsdt.data();
  auto n = networksFrom(c);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->assets.find(Network::Eth, Coin::Usdt)->contract, kEthA);
  EXPECT_EQ(n->assets.find(Network::Eth, Coin::Usdc)->contract, chain::kEthUsdt);
  EXPECT_EQ(n->assets.find(Network::Tron, Coin::Usdt)->contract, kTronA);
  EXPECT_EQ(n->assets.find(Network::Tron, Coin::Usdc)->contract, chain::kTronUsdt);
  // The native coins have no key of their own and must stay native when all the token contracts of
  // their chains change.
  EXPECT_TRUE(n->assets.find(Network::Eth, Coin::Eth)->native());
  EXPECT_TRUE(n->assets.find(Network::Tron, Coin::Trx)->native());
}

}  // namespace
}  // namespace corvane::transfer
