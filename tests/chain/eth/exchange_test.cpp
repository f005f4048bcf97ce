// The exchange JSON (what Sealwright signs and returns) and the check of the signed
// transaction against the one sent for signing.

#include "chain/eth/exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "chain/eth/builder.h"
#include "common/secp256k1.h"
#include "fake_eth_client.h"
#include "support/test_keys.h"

namespace corvane::eth {
namespace {

using nlohmann::ordered_json;
using testing::FakeEthClient;

// The keys and addresses are tied together: kSenderKey signs for kSender, and kOtherKey belongs to
// kRecipient, which is why the "other key" case below expects kRecipient as the recovered address.
// Change one of a pair and the other must change too.
const char* kSender = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
const char* kSenderKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
const char* kRecipient = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
const char* kOtherKey = "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";

// The result is dereferenced unchecked, so the input must be valid bare hex. Constants that carry
// a 0x prefix are cut with substr(2) first.
Bytes unhex(std::string_view h) { return *hexDecode(h); }

std::string jsonOf(const std::string& exchangeText) { return toString(*hexDecode(exchangeText)); }

// Takes the transaction by value and returns the signed copy, so the caller's own transaction
// stays unsigned and can still serve as the one sent for signing.
EthTx signWith(EthTx tx, std::string_view keyHex) {
  return testsupport::signEthTx(std::move(tx), testsupport::keyFromHex(keyHex));
}

// Gives the same unsigned transaction on each call, because the fake node's answers are fixed:
// nonce 7, gas 0xc822 (51234), tip 2 gwei, base fee 10 gwei. Tests rely on this when they compare
// a result with a fresh builtUsdt().
EthTx builtUsdt() {
  FakeEthClient node;
  node.gas = std::uint64_t{0xc822};
  node.nonce = std::uint64_t{7};
  auto tx = buildTransferUsdtOfEth(node, kSender, kRecipient, 1);
  // EXPECT and not ASSERT, since ASSERT macros return without a value and do not compile in a
  // function that returns one. The streamed message is evaluated only when the check fails, so
  // error() is not called on a success.
  EXPECT_TRUE(tx.has_value()) << tx.error().message();
  return *tx;
}

TEST(ExchangeJson, UsdtTransferByteForByte) {
  const EthTx tx = builtUsdt();
  // The binary form written out field by field; the "hash" key is its Keccak-256.
  const std::string binary =
      "02f870"
      "01"                                          // chain id
      "07"                                          // nonce
      "8477359400"                                  // tip: 2 gwei
      "85051f4d5c00"                                // fee cap: 2 + 2 x 10 gwei
      "82c822"                                      // gas
      "94dac17f958d2ee523a2206206994597c13d831ec7"  // to: the USDT contract
      "80"                                          // value
      "b844a9059cbb"
      "00000000000000000000000070997970c51812dc3a010c7d01b50e0d17dc79c8"
      "0000000000000000000000000000000000000000000000000000000000000001"
      "c0"       // access list
      "808080";  // y-parity, r, s
  // The leading 02 is the transaction type and f870 opens a list of 0x70 = 112 bytes. In it, b844
  // announces 0x44 = 68 bytes of calldata: a 4-byte selector and two 32-byte words. An unsigned
  // transaction still carries its three signature fields, each as the empty item 80.
  EXPECT_EQ(hexEncode(binaryForm(tx)), binary);
  // The expected hash is computed from the hand-written binary, not from tx, so a mistake in the
  // encoder cannot hide in both sides of the comparison. Key order and the null gasPrice matter
  // here because the text is compared as a whole.
  const std::string want =
      R"({"type":"0x2","chainId":"0x1","nonce":"0x7",)"
      R"("to":"0xdac17f958d2ee523a2206206994597c13d831ec7","gas":"0xc822","gasPrice":null,)"
      R"("maxPriorityFeePerGas":"0x77359400","maxFeePerGas":"0x51f4d5c00","value":"0x0",)"
      R"("input":"0xa9059cbb00000000000000000000000070997970c51812dc3a010c7d01b50e0d17dc79c8)"
      R"(0000000000000000000000000000000000000000000000000000000000000001",)"
      R"("accessList":[],"v":"0x0","r":"0x0","s":"0x0","yParity":"0x0",)"
      R"("hash":"0x)" +
      hexEncode(keccak256(unhex(binary))) + R"("})";
  auto text = marshalJEthTx(tx);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // Comparing the decoded JSON first gives a readable difference on failure. The next two checks
  // then pin the outer form: lower-case hex without a prefix, two characters for each JSON byte.
  EXPECT_EQ(jsonOf(*text), want);
  EXPECT_EQ(*text, hexEncode(want));
  EXPECT_EQ(text->size(), 2 * want.size());
}

TEST(ExchangeJson, UsdcAndEthTransfers) {
  FakeEthClient node;
  // For a token transfer, "to" is the token contract and "value" is zero. The recipient and the
  // amount 1 appear only in the calldata, as two words left-padded to 32 bytes.
  auto usdc = buildTransferUsdcOfEth(node, kSender, kRecipient, 1);
  ASSERT_TRUE(usdc.has_value());
  auto j = ordered_json::parse(jsonOf(*marshalJEthTx(*usdc)));
  EXPECT_EQ(j["to"], "0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48");
  EXPECT_EQ(j["value"], "0x0");
  EXPECT_EQ(j["input"],
            "0xa9059cbb00000000000000000000000070997970c51812dc3a010c7d01b50e0d17dc79c8"
            "0000000000000000000000000000000000000000000000000000000000000001");

  // A plain transfer is the reverse: the recipient is "to", the amount is "value" and the input is
  // empty, written "0x". 10^18 wei becomes 0xde0b6b3a7640000, with no leading zero digit.
  auto eth = buildTransferEth(node, kSender, kRecipient, BigInt("1000000000000000000"));
  ASSERT_TRUE(eth.has_value());
  j = ordered_json::parse(jsonOf(*marshalJEthTx(*eth)));
  EXPECT_EQ(j["to"], "0x70997970c51812dc3a010c7d01b50e0d17dc79c8");
  EXPECT_EQ(j["value"], "0xde0b6b3a7640000");
  EXPECT_EQ(j["input"], "0x");
  // ordered_json keeps keys in the order they were parsed, so this list shows the order in the
  // text itself. The default nlohmann::json would sort them and the check would say nothing about
  // the writer.
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  const std::vector<std::string> order = {
      "type",         "chainId", "nonce", "to",         "gas", "gasPrice", "maxPriorityFeePerGas",
      "maxFeePerGas", "value",   "input", "accessList", "v",   "r",        "s",
      "yParity",      "hash"};
  EXPECT_EQ(keys, order);
}

TEST(ExchangeJson, RoundTrips) {
  EthTx withList = builtUsdt();
  // Covers a tuple with two storage keys, one of them all zero, and a tuple with a zero address
  // and no keys, so empty and zero parts must survive the trip as they are.
  withList.accessList = {AccessTuple{ethUsdt, {Hash32{}, keccak256("slot")}}, AccessTuple{}};
  EthTx noRecipient = builtUsdt();
  noRecipient.to.reset();
  EthTx big = builtUsdt();
  // The largest values the reader lets through: 2^256 - 1 for the chain id and value, 2^64 - 1 for
  // the nonce and gas. One more in any of them is refused, as the "over 64 bits" and "over 256
  // bits" cases show.
  big.chainId = (BigInt(1) << 256) - 1;
  big.nonce = 0xffffffffffffffffULL;
  big.gas = 0xffffffffffffffffULL;
  big.value = (BigInt(1) << 256) - 1;
  // Signed and unsigned forms are both here. Which key signs does not matter, because
  // unmarshalJEthTx is given no sender to compare with.
  const EthTx cases[] = {builtUsdt(), signWith(builtUsdt(), kSenderKey),
                         withList,    signWith(withList, kOtherKey),
                         noRecipient, big};
  for (const auto& tx : cases) {
    auto text = marshalJEthTx(tx);
    ASSERT_TRUE(text.has_value());
    auto back = unmarshalJEthTx(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << jsonOf(*text);
    EXPECT_EQ(*back, tx) << jsonOf(*text);
    EXPECT_EQ(ethTxHashText(*back), ethTxHashText(tx));
  }
}

// The hash key covers the signature: the signed and the unsigned form of the same transfer must
// have different hashes. In the JSON, v and yParity hold the same value, 0 or 1.
TEST(ExchangeJson, SignedHashKeyIsTheTransactionHash) {
  const EthTx tx = signWith(builtUsdt(), kSenderKey);
  auto j = ordered_json::parse(jsonOf(*marshalJEthTx(tx)));
  EXPECT_EQ(j["hash"], ethTxHashText(tx));
  EXPECT_EQ(j["yParity"], j["v"]);
  EXPECT_NE(ethTxHashText(tx), ethTxHashText(builtUsdt()));
}

// A valid signed exchange JSON to start each reading case from.
ordered_json signedJson() {
  return ordered_json::parse(jsonOf(*marshalJEthTx(signWith(builtUsdt(), kSenderKey))));
}

// Wraps a changed JSON object the way the exchange carries it, as hex of the JSON text, so the
// reading cases go through the full path of unmarshalJEthTx.
Result<EthTx> readJson(const ordered_json& j) { return unmarshalJEthTx(hexEncode(j.dump())); }

// The order n of the secp256k1 group and the value just below it. A signature's r and s must lie
// from 1 to n - 1, so kN is the first value refused and kNMinus1 the last one accepted.
const std::string kN = "0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const std::string kNMinus1 = "0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";

// Each case makes a change to a valid signed JSON and expects the exact error text. Where a change
// leaves several things wrong, the expected text also fixes which check answers first.
TEST(UnmarshalJEthTx, ReadingErrors) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> change;
    std::string error;
  };
  // These helpers return a change to be run later, in the loop below, after the helper itself has
  // returned. The inner lambdas therefore capture by copy; a captured reference would dangle.
  auto erase = [](const char* key) { return [key](ordered_json& j) { j.erase(key); }; };
  auto null = [](const char* key) { return [key](ordered_json& j) { j[key] = nullptr; }; };
  auto set = [](const char* key, ordered_json v) {
    return [key, v](ordered_json& j) { j[key] = v; };
  };
  // A missing or null type reads as 0x0. Types 0x0, 0x1 and 0x3 are refused by a message that
  // names the type, while 0x4 and above get "not supported". A type that does not fit in 64 bits
  // fails earlier, as a quantity.
  const Case cases[] = {
      // Types.
      {"no type", erase("type"),
       "transaction type 0x0 is not accepted: only EIP-1559 (0x2) transactions are signed for "
       "Corvane"},
      {"null type", null("type"),
       "transaction type 0x0 is not accepted: only EIP-1559 (0x2) transactions are signed for "
       "Corvane"},
      {"type 0x1", set("type", "0x1"),
       "transaction type 0x1 is not accepted: only EIP-1559 (0x2) transactions are signed for "
       "Corvane"},
      {"type 0x3", set("type", "0x3"),
       "transaction type 0x3 is not accepted: only EIP-1559 (0x2) transactions are signed for "
       "Corvane"},
      {"type 0x4", set("type", "0x4"), "transaction type not supported"},
      {"type max", set("type", "0xffffffffffffffff"), "transaction type not supported"},
      {"type over 64 bits", set("type", "0x10000000000000000"),
       "invalid 'type' in transaction: hex number > 64 bits"},
      // Required keys in order; null counts as missing.
      {"no chainId", erase("chainId"), "missing required field 'chainId' in transaction"},
      {"null chainId", null("chainId"), "missing required field 'chainId' in transaction"},
      {"no nonce", erase("nonce"), "missing required field 'nonce' in transaction"},
      {"no gas", erase("gas"), "missing required field 'gas' for txdata"},
      {"no tip", erase("maxPriorityFeePerGas"),
       "missing required field 'maxPriorityFeePerGas' for txdata"},
      {"no fee cap", null("maxFeePerGas"), "missing required field 'maxFeePerGas' for txdata"},
      {"no value", erase("value"), "missing required field 'value' in transaction"},
      {"no input", erase("input"), "missing required field 'input' in transaction"},
      {"null input", null("input"), "missing required field 'input' in transaction"},
      {"no v", erase("v"), "missing required field 'v' in transaction"},
      {"no r", erase("r"), "missing required field 'r' in transaction"},
      {"no s", null("s"), "missing required field 's' in transaction"},
      {"first missing wins",
       [](ordered_json& j) {
         // Erased in the reverse of the order in which the reader looks for them, so the reported
         // key shows the reader's order: nonce comes before gas and s.
         j.erase("s");
         j.erase("gas");
         j.erase("nonce");
       },
       "missing required field 'nonce' in transaction"},
      {"yParity without v", erase("v"), "missing required field 'v' in transaction"},
      // Quantities.
      {"no prefix", set("nonce", "7"),
       "invalid 'nonce' in transaction: hex string without 0x prefix"},
      {"empty quantity", set("gas", "0x"), "invalid 'gas' in transaction: empty hex string"},
      {"leading zero", set("nonce", "0x07"),
       "invalid 'nonce' in transaction: hex number with leading zero digits"},
      {"zero with leading zero", set("value", "0x00"),
       "invalid 'value' in transaction: hex number with leading zero digits"},
      {"bad digit", set("maxFeePerGas", "0x1g"),
       "invalid 'maxFeePerGas' in transaction: invalid hex string"},
      {"number not string", set("nonce", 7),
       "invalid 'nonce' in transaction: value is not a string"},
      {"nonce over 64 bits", set("nonce", "0x10000000000000000"),
       "invalid 'nonce' in transaction: hex number > 64 bits"},
      {"gas over 64 bits", set("gas", "0x10000000000000000"),
       "invalid 'gas' in transaction: hex number > 64 bits"},
      {"value over 256 bits", set("value", "0x1" + std::string(64, '0')),
       "invalid 'value' in transaction: hex number > 256 bits"},
      {"chainId over 256 bits", set("chainId", "0x1" + std::string(64, '0')),
       "invalid 'chainId' in transaction: hex number > 256 bits"},
      {"gasPrice of the wrong form", set("gasPrice", "1"),
       "invalid 'gasPrice' in transaction: hex string without 0x prefix"},
      // Addresses and byte strings.
      {"short to", set("to", "0x1234"),
       "invalid 'to' in transaction: hex string must hold 20 bytes"},
      {"to without prefix", set("to", "dac17f958d2ee523a2206206994597c13d831ec7"),
       "invalid 'to' in transaction: hex string without 0x prefix"},
      {"odd input", set("input", "0xa9059cb"),
       "invalid 'input' in transaction: hex string of odd length"},
      {"input not hex", set("input", "0xzz"), "invalid 'input' in transaction: invalid hex string"},
      {"accessList not a list", set("accessList", ordered_json::object()),
       "invalid 'accessList' in transaction: value is not a list"},
      {"accessList entry without address",
       set("accessList", ordered_json::parse(R"([{"storageKeys":[]}])")),
       "invalid 'accessList' in transaction: missing required field 'address' for AccessTuple"},
      {"accessList entry without keys",
       set("accessList",
           ordered_json::parse(R"([{"address":"0xdac17f958d2ee523a2206206994597c13d831ec7"}])")),
       "invalid 'accessList' in transaction: missing required field 'storageKeys' for AccessTuple"},
      {"accessList short key",
       set("accessList",
           ordered_json::parse(R"([{"address":"0xdac17f958d2ee523a2206206994597c13d831ec7",)"
                               R"("storageKeys":["0x01"]}])")),
       "invalid 'accessList' in transaction: storageKeys: hex string must hold 32 bytes"},
      {"short hash", set("hash", "0x1234"),
       "invalid 'hash' in transaction: hex string must hold 32 bytes"},
      {"hash not a string", set("hash", 5), "invalid 'hash' in transaction: value is not a string"},
      // y-parity.
      {"yParity 2", set("yParity", "0x2"), "'yParity' field must be 0 or 1"},
      {"yParity and v differ",
       [](ordered_json& j) {
         // Both fields are set, because the parity of the real signature may be 0 or 1. Each value
         // is valid alone, which leaves the mismatch as the reason for the error. The v cases
         // after this one erase yParity so that v is judged by itself.
         j["yParity"] = "0x1";
         j["v"] = "0x0";
       },
       "'v' and 'yParity' fields do not match"},
      {"v 27", [](ordered_json& j) { j.erase("yParity"), j["v"] = "0x1b"; },
       "invalid transaction v, r, s values"},
      {"v 28", [](ordered_json& j) { j.erase("yParity"), j["v"] = "0x1c"; },
       "invalid transaction v, r, s values"},
      {"v 37 (EIP-155)", [](ordered_json& j) { j.erase("yParity"), j["v"] = "0x25"; },
       "transaction type does not supported EIP-155 protected signatures"},
      {"v 2", [](ordered_json& j) { j.erase("yParity"), j["v"] = "0x2"; },
       "transaction type does not supported EIP-155 protected signatures"},
      // r and s range.
      {"r zero", set("r", "0x0"), "invalid transaction v, r, s values"},
      {"s zero", set("s", "0x0"), "invalid transaction v, r, s values"},
      {"r = n", set("r", kN), "invalid transaction v, r, s values"},
      {"s = n", set("s", kN), "invalid transaction v, r, s values"},
      {"s above n", set("s", "0x" + std::string(64, 'f')), "invalid transaction v, r, s values"},
  };
  // Each case starts from a fresh JSON, so changes do not add up from one case to the next.
  for (const auto& c : cases) {
    ordered_json j = signedJson();
    c.change(j);
    auto tx = readJson(j);
    ASSERT_FALSE(tx.has_value()) << c.name << ": " << j.dump();
    EXPECT_EQ(tx.error().message(), c.error) << c.name;
  }
}

// The counterpart of ReadingErrors: changes to the same valid JSON that must still be read. A case
// with an empty check asks only that reading succeeds.
TEST(UnmarshalJEthTx, AcceptedForms) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> change;
    std::function<void(const EthTx&)> check;
  };
  const Case cases[] = {
      {"upper-case X and digits",
       [](ordered_json& j) {
         // The 0X prefix and upper-case digits are accepted for quantities, addresses and byte
         // strings alike. The checks compare decoded values, so letter case leaves no trace.
         j["nonce"] = "0X7";
         j["to"] = "0XDAC17F958D2EE523A2206206994597C13D831EC7";
         j["input"] = "0xA9059CBB";
       },
       [](const EthTx& t) {
         EXPECT_EQ(t.nonce, 7u);
         EXPECT_EQ(t.to, ethUsdt);
         EXPECT_EQ(t.data, Bytes({0xa9, 0x05, 0x9c, 0xbb}));
       }},
      {"no yParity: v is the y-parity", [](ordered_json& j) { j.erase("yParity"); },
       [](const EthTx& t) { EXPECT_LE(t.v, 1); }},
      {"null yParity", [](ordered_json& j) { j["yParity"] = nullptr; }, [](const EthTx&) {}},
      {"no to", [](ordered_json& j) { j.erase("to"); },
       [](const EthTx& t) { EXPECT_FALSE(t.to.has_value()); }},
      {"null to", [](ordered_json& j) { j["to"] = nullptr; },
       [](const EthTx& t) { EXPECT_FALSE(t.to.has_value()); }},
      {"no hash, accessList, gasPrice",
       [](ordered_json& j) {
         // Unlike the required keys, these may be left out. A missing accessList reads as an empty
         // one.
         j.erase("hash");
         j.erase("accessList");
         j.erase("gasPrice");
       },
       [](const EthTx& t) { EXPECT_TRUE(t.accessList.empty()); }},
      {"hash not compared", [](ordered_json& j) { j["hash"] = "0x" + std::string(64, 'A'); },
       [](const EthTx&) {}},
      {"keys outside the form ignored",
       [](ordered_json& j) {
         // The first two values would not be valid for their keys if they were read, so success
         // shows that the reader skips them instead of parsing and dropping them.
         j["maxFeePerBlobGas"] = "not a quantity";
         j["blobVersionedHashes"] = 12;
         j["from"] = "anything";
       },
       [](const EthTx&) {}},
      {"r and s at n - 1, no low-s rule",
       [](ordered_json& j) {
         // The top of the accepted range. Ethereum signers normally keep s in the lower half of
         // the range, but the reader does not ask for that. It does not recover a signer either;
         // that is the work of checkSignedEthTx.
         j["r"] = kNMinus1;
         j["s"] = kNMinus1;
       },
       [](const EthTx& t) { EXPECT_EQ(t.s, fromBigEndian(unhex(kNMinus1.substr(2)))); }},
      {"all zero: unsigned, no further check",
       [](ordered_json& j) {
         // Zero v, r and s together mean "unsigned" and are accepted, giving back the transaction
         // as built. A single zero r or s next to a non-zero partner is refused, as "r zero" and
         // "s zero" in ReadingErrors show.
         j["v"] = "0x0";
         j["r"] = "0x0";
         j["s"] = "0x0";
         j["yParity"] = "0x0";
       },
       [](const EthTx& t) { EXPECT_EQ(t, builtUsdt()); }},
      {"all zero without yParity",
       [](ordered_json& j) {
         j.erase("yParity");
         j["v"] = "0x0";
         j["r"] = "0x0";
         j["s"] = "0x0";
       },
       [](const EthTx& t) { EXPECT_EQ(t.r, 0); }},
  };
  for (const auto& c : cases) {
    ordered_json j = signedJson();
    c.change(j);
    auto tx = readJson(j);
    ASSERT_TRUE(tx.has_value()) << c.name << ": " << tx.error().message();
    c.check(*tx);
  }
}

TEST(UnmarshalJEthTx, ExchangeTextDecoding) {
  const std::string text = *marshalJEthTx(signWith(builtUsdt(), kSenderKey));
  std::string upper = text;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto lower = unmarshalJEthTx(text);
  auto fromUpper = unmarshalJEthTx(upper);
  ASSERT_TRUE(lower.has_value());
  ASSERT_TRUE(fromUpper.has_value()) << fromUpper.error().message();
  EXPECT_EQ(*fromUpper, *lower);

  // Each text breaks one layer. With "0x" in front, '0' is a valid digit, so the fault is 'x'
  // (0x78) at offset 1. " a" adds two characters to keep the length even, which leaves the space
  // as the fault. Cutting two characters removes one JSON byte, the closing brace.
  struct Case {
    const char* name;
    std::string text;
    std::string errorPrefix;
  } const cases[] = {
      {"0x prefix", "0x" + text, "invalid exchange text: invalid hex digit 0x78 at offset 1"},
      {"odd length", text.substr(1), "invalid exchange text: odd length hex string"},
      {"space", text + " a", "invalid exchange text: invalid hex digit"},
      {"empty", "", "invalid transaction JSON: "},
      {"truncated JSON", text.substr(0, text.size() - 2), "invalid transaction JSON: "},
      {"not JSON", hexEncode("type=2"), "invalid transaction JSON: "},
      {"array", hexEncode("[1,2]"), "invalid transaction JSON: not an object"},
      {"string", hexEncode("\"0x2\""), "invalid transaction JSON: not an object"},
      {"trailing garbage", text + hexEncode("x"), "invalid transaction JSON: "},
  };
  for (const auto& c : cases) {
    auto tx = unmarshalJEthTx(c.text);
    ASSERT_FALSE(tx.has_value()) << c.name;
    // rfind with position 0 can match only at the start, so this is a starts-with test. The texts
    // after "invalid transaction JSON: " are mostly left open here.
    EXPECT_EQ(tx.error().message().rfind(c.errorPrefix, 0), 0u)
        << c.name << ": " << tx.error().message();
  }
}

TEST(CheckSignedEthTx, Cases) {
  const Address sender = *parseAddress(kSender);
  const EthTx unsignedTx = builtUsdt();
  // The change is made before signing with the sender's own key, so the signature fits the altered
  // transaction and recovers to the sender. Only the field-by-field comparison with unsignedTx can
  // refuse it.
  auto alter = [&](auto change) {
    EthTx t = unsignedTx;
    change(t);
    return signWith(t, kSenderKey);
  };
  // The expected errors name the first differing field by its JSON key, so a change to the
  // calldata is reported as "input". The amount case turns 1 into 1000000 under an unchanged
  // recipient, and the recipient case keeps the amount.
  struct Case {
    const char* name;
    EthTx signedTx;
    std::string error;  // empty: accepted
  } const cases[] = {
      {"signed by the sender", signWith(unsignedTx, kSenderKey), ""},
      {"other key", signWith(unsignedTx, kOtherKey),
       "signature does not recover to the sender: recovered "
       "0x70997970C51812dc3A010C7d01b50e0d17dc79C8, expected "
       "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"},
      {"unsigned", unsignedTx, "signed transaction carries no signature"},
      {"altered chain id", alter([](EthTx& t) { t.chainId = 5; }),
       "signed transaction differs from the one sent for signing: chainId"},
      {"altered nonce", alter([](EthTx& t) { t.nonce = 8; }),
       "signed transaction differs from the one sent for signing: nonce"},
      {"altered tip", alter([](EthTx& t) { t.maxPriorityFeePerGas += 1; }),
       "signed transaction differs from the one sent for signing: maxPriorityFeePerGas"},
      {"altered fee cap", alter([](EthTx& t) { t.maxFeePerGas *= 10; }),
       "signed transaction differs from the one sent for signing: maxFeePerGas"},
      {"altered gas", alter([](EthTx& t) { t.gas = 1000000; }),
       "signed transaction differs from the one sent for signing: gas"},
      {"altered contract", alter([](EthTx& t) { t.to = ethUsdc; }),
       "signed transaction differs from the one sent for signing: to"},
      {"altered value", alter([](EthTx& t) { t.value = 1; }),
       "signed transaction differs from the one sent for signing: value"},
      {"altered recipient",
       alter([](EthTx& t) { t.data = *packTransfer(*parseAddress(kSender), 1); }),
       "signed transaction differs from the one sent for signing: input"},
      {"altered amount",
       alter([](EthTx& t) { t.data = *packTransfer(*parseAddress(kRecipient), 1000000); }),
       "signed transaction differs from the one sent for signing: input"},
      {"added access list", alter([](EthTx& t) { t.accessList.push_back(AccessTuple{}); }),
       "signed transaction differs from the one sent for signing: accessList"},
      {"flipped y-parity",
       [&] {
         // Changed after signing, so the transaction's fields still match and the check gets as
         // far as recovery. Flipping the parity selects the other curve point for the same r,
         // which leads to a different key.
         EthTx t = signWith(unsignedTx, kSenderKey);
         t.v = t.v == 0 ? 1 : 0;
         return t;
       }(),
       "signature does not recover to the sender"},
      {"r not on the curve",
       [&] {
         EthTx t = signWith(unsignedTx, kSenderKey);
         // Sets r to n itself. The JSON reader would refuse this value earlier with another
         // message; building the EthTx directly lets checkSignedEthTx meet it and report a failed
         // recovery.
         t.r = fromBigEndian(unhex(kN.substr(2)));
         return t;
       }(),
       "signature does not recover to the sender"},
      {"v 27",
       [&] {
         EthTx t = signWith(unsignedTx, kSenderKey);
         // 27 is the older way to write parity 0. For this transaction type v must be 0 or 1, and
         // the error is the same text the reader gives for "v 27".
         t.v = 27;
         return t;
       }(),
       "invalid transaction v, r, s values"},
  };
  for (const auto& c : cases) {
    auto st = checkSignedEthTx(unsignedTx, c.signedTx, sender);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      // Only the start is compared, because a failed recovery may go on to name the recovered
      // address, as the full text of the "other key" case does.
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u)
          << c.name << ": " << st.error().message();
    }
  }
}

// Joins the two halves: the signed transaction is read back from exchange text and then checked
// against the unsigned one kept in memory. A field lost or changed by writing or reading would
// show up here as a difference.
TEST(CheckSignedEthTx, AfterTheExchangeRoundTrip) {
  const Address sender = *parseAddress(kSender);
  const EthTx unsignedTx = builtUsdt();
  auto back = unmarshalJEthTx(*marshalJEthTx(signWith(unsignedTx, kSenderKey)));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(checkSignedEthTx(unsignedTx, *back, sender).has_value());
}

}  // namespace
}  // namespace corvane::eth
