/*
 * Runs tables of cases through format() and checkRequest(), the checks a transfer request passes
 * before anything is built from it. format() turns an address into the one spelling used from then
 * on, or refuses it. checkRequest() looks at network, coin, addresses and amount in that order and
 * answers with the code of the first that fails, writing the normalized addresses into the request
 * on the way. The tables therefore compare the request's fields afterwards as well as the answer.
 * The last test covers toResponse(), which wraps a refusal together with the request it belongs
 * to.
 */
#include "transfer/checks.h"

#include <gtest/gtest.h>

#include <string>

#include "support/transfer_request.h"

namespace corvane::transfer {
namespace {

// The checksummed spelling, where the case of the letters carries the checksum. The lower-case,
// upper-case and already checksummed inputs must all come out as this.
const std::string kUsdtEth = "0xdAC17F958D2ee523a2206206994597C13D831ec7";
// Most of the refused TRON rows are this address with a small change, so each fails for the one
// reason its row shows.
const std::string kUsdtTron = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";
const std::string kUsdcTron = "TEkxiTehnzSmSe2XqrBj4w32RUN966rdz8";
const std::string kZeroEth = "0x0000000000000000000000000000000000000000";

// One address and what format() must make of it. Accepted rows compare the exact text, because a
// result in the wrong letter case would still name the same account and go unnoticed.
struct FormatCase {
  std::string network;
  std::string in;
  std::string want;  // empty: must fail
};

// Dereferences without a check, so the text must be a network that parseNetwork knows; the unknown
// name is tested on its own and does not go through here.
chain::Network networkOf(const std::string& text) { return *chain::parseNetwork(text); }

// Accepted input comes out in checksummed case whatever case it came in. Refused rows cover
// length, stray characters, prefix and checksum; the one with a NUL as its last digit shows that
// the whole string is read, not just the part a C string would end at.
TEST(Format, EthAddresses) {
  const FormatCase cases[] = {
      {"eth", "0xdac17f958d2ee523a2206206994597c13d831ec7", kUsdtEth},
      {"eth", kUsdtEth, kUsdtEth},
      {"eth", "0xDAC17F958D2EE523A2206206994597C13D831EC7", kUsdtEth},
      // EIP-55's own vectors, from their lower-case forms.
      {"eth", "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed",
       "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed"},
      {"eth", "0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359",
       "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"},
      {"eth", "0xdbf03b407c01e7cd3cbea99509d93f8dddc8c6fb",
       "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB"},
      {"eth", "0xd1220a0cf47c7b9be7a2e6ba89f429762e7b9adb",
       "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"},
      {"eth", "0x52908400098527886e0f7030069857d2e4169ee7",
       "0x52908400098527886E0F7030069857D2E4169EE7"},
      {"eth", "0xde709f2102306220921060314715629080e2fb77",
       "0xde709f2102306220921060314715629080e2fb77"},
      // Read strictly: a typo never becomes a valid-looking destination.
      {"eth", "0x", ""},
      {"eth", "0x1", ""},
      {"eth", "0xdac17f958d2ee523a2206206994597c13d831ec", ""},    // 39 digits
      {"eth", "0x1dac17f958d2ee523a2206206994597c13d831ec7", ""},  // 41 digits
      {"eth", "0xffffdac17f958d2ee523a2206206994597c13d831ec7", ""},
      {"eth", "0xdac17f958d2ee523a2206206994597c13d831ecg", ""},  // stray last digit
      {"eth", "0xdac17f958d2ee523a2206206994597c13d831e c", ""},
      {"eth", "0x12zz34", ""},
      {"eth", std::string("0xdac17f958d2ee523a2206206994597c13d831ec") + '\0', ""},
      {"eth", kUsdtEth + " ", ""},
      // Mixed case is a checksum claim: one flipped letter is refused.
      {"eth", "0xDAC17F958D2ee523a2206206994597C13D831ec7", ""},
      {"eth", "0xdAC17F958D2ee523a2206206994597C13D831eC7", ""},
      {"eth", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeD", ""},
      // All lower or all upper case carries no checksum; digits alone too.
      {"eth", "0x52908400098527886E0F7030069857D2E4169EE7",
       "0x52908400098527886E0F7030069857D2E4169EE7"},
      {"eth", "0x0000000000000000000000000000000000000000", kZeroEth},
      // The prefix is mandatory and lower-case only.
      {"eth", "0XDAC17F958D2EE523A2206206994597C13D831EC7", ""},
      {"eth", "dac17f958d2ee523a2206206994597c13d831ec7", ""},
      {"eth", "", ""},
      {"eth", "0", ""},
      {"eth", "x", ""},
      {"eth", "1x", ""},
      {"eth", kUsdtTron, ""},
  };
  for (const auto& c : cases) {
    auto got = format(networkOf(c.network), c.in);
    if (c.want.empty()) {
      // EXPECT lets the remaining rows run after a failure, and the message shows what the refused
      // address was turned into.
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << (got ? *got : "");
    } else {
      // Must be ASSERT: the next line dereferences the result, and an error has no value to read.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// Accepted TRON addresses come back unchanged, because Base58 tells upper from lower case and has
// no second spelling to normalize. A valid one decodes to 25 bytes: the first byte 0x41, 20 bytes
// of account and 4 of checksum. The row with first byte 0x42 has a correct checksum, so only the
// check of that byte can refuse it.
TEST(Format, TronAddresses) {
  const FormatCase cases[] = {
      {"tron", kUsdtTron, kUsdtTron},
      {"tron", kUsdcTron, kUsdcTron},
      {"tron", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6u", ""},   // one character changed
      {"tron", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzghrjpY", ""},   // checksum byte flipped
      {"tron", "TpSyGx2w2bR9GdrDrYtrYwbvSPhwSmg7ER", ""},   // valid checksum, first byte 0x42
      {"tron", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6tt", ""},  // 26 bytes
      {"tron", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6", ""},    // too short
      {"tron", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj60", ""},   // '0' is not Base58
      {"tron", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6 ", ""},
      {"tron", "6z7t3TSyVBs8aaTzWUzfkus6r92s6MS25", ""},  // does not start with T
      {"tron", "tR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t", ""},
      {"tron", "T", ""},
      {"tron", "", ""},
      {"tron", kUsdtEth, ""},
      {"tron", "T" + std::string(100000, 'z'), ""},
  };
  // Only the two networks read addresses: no text names another.
  EXPECT_FALSE(chain::parseNetwork("xyz").has_value());
  for (const auto& c : cases) {
    auto got = format(networkOf(c.network), c.in);
    // An empty want marks a refusal, so a row cannot ask for an accepted empty address; both
    // networks refuse empty text anyway.
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

::service::TransferRequest request(std::string network, std::string coin, std::string from,
                                   std::string to, std::string amount) {
  // The id is fixed, since the checks do not judge it; the loop below only confirms that it
  // survives them.
  return testsupport::transferRequest("id-1", std::move(network), std::move(coin), std::move(from),
                                      std::move(to), std::move(amount));
}

// Lower-case form of kUsdtEth. Requests are sent in lower case so that a rewrite shows: if the
// field still reads like this afterwards, normalization was not reached.
const std::string kEthLower = "0xdac17f958d2ee523a2206206994597c13d831ec7";
const std::string kEthOther = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
// What kEthOther becomes once both addresses have been accepted.
const std::string kEthOtherSum = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

// One request, the answer expected for it and the state its fields are left in. Rows with several
// bad fields pin the order of the checks: with coin "dai", two bad addresses and amount "x", the
// answer must be 1102, for the coin.
struct CheckCase {
  const char* name;
  ::service::TransferRequest in;
  std::string code;  // empty: passes
  std::string msg;
  // These show how far the checks got. A request refused for its network, coin or an address keeps
  // the addresses as sent; one refused for its amount already has them normalized.
  std::string from;  // the request's fields afterwards
  std::string to;
  std::string amount;
};

// Both addresses are read before either is rewritten: a good sender with a bad recipient stays in
// lower case. The coin only has to be one of the four names, so "trx" on "eth" passes at this
// stage, and a caller must not take a pass as proof that coin and network match. The amount has to
// be a positive whole decimal number; a plus sign and leading zeros are accepted, while a
// fraction, an exponent, a space or an underscore is not.
TEST(CheckRequest, OrderCodesAndRewrites) {
  const CheckCase cases[] = {
      {"empty request", {}, "1008", "Network must be eth or tron", "", "", ""},
      {"network case matters", request("ETH", "eth", kEthLower, kEthOther, "1"), "1008",
       "Network must be eth or tron", kEthLower, kEthOther, "1"},
      {"network Tron", request("Tron", "trx", kUsdtTron, kUsdcTron, "1"), "1008",
       "Network must be eth or tron", kUsdtTron, kUsdcTron, "1"},
      {"network not trimmed", request("eth ", "eth", kEthLower, kEthOther, "1"), "1008",
       "Network must be eth or tron", kEthLower, kEthOther, "1"},
      {"network before coin", request("btc", "btc", "", "", ""), "1008",
       "Network must be eth or tron", "", "", ""},
      {"coin case matters", request("eth", "USDT", kEthLower, kEthOther, "1"), "1102",
       "Coin must be eth / trx / usdt / usdc", kEthLower, kEthOther, "1"},
      {"coin before address", request("eth", "dai", "bad", "bad", "x"), "1102",
       "Coin must be eth / trx / usdt / usdc", "bad", "bad", "x"},
      {"bad sender", request("eth", "eth", "0X" + kEthLower.substr(2), kEthOther, "1"), "1007",
       "Address format failed", "0X" + kEthLower.substr(2), kEthOther, "1"},
      {"bad recipient keeps sender", request("eth", "eth", kEthLower, "0", "1"), "1007",
       "Address format failed", kEthLower, "0", "1"},
      {"empty eth address", request("eth", "usdt", "", kEthOther, "1"), "1007",
       "Address format failed", "", kEthOther, "1"},
      {"one-character eth address", request("eth", "usdt", kEthLower, "x", "1"), "1007",
       "Address format failed", kEthLower, "x", "1"},
      {"bare 0x sender", request("eth", "eth", "0x", kEthOther, "1"), "1007",
       "Address format failed", "0x", kEthOther, "1"},
      {"39-digit recipient", request("eth", "usdt", kEthLower, kEthOther.substr(0, 41), "1"),
       "1007", "Address format failed", kEthLower, kEthOther.substr(0, 41), "1"},
      {"wrong checksum recipient",
       request("eth", "eth", kEthLower, "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeD", "1"), "1007",
       "Address format failed", kEthLower, "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAeD", "1"},
      {"empty tron address", request("tron", "trx", kUsdtTron, "", "1"), "1007",
       "Address format failed", kUsdtTron, "", "1"},
      {"tron checksum",
       request("tron", "trx", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6u", kUsdcTron, "1"), "1007",
       "Address format failed", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6u", kUsdcTron, "1"},
      {"address before amount", request("tron", "trx", "T", kUsdcTron, "-1"), "1007",
       "Address format failed", "T", kUsdcTron, "-1"},
      {"zero amount, addresses already normalized",
       request("eth", "eth", kEthLower, kEthOther, "0"), "1101", "Invalid amount", kUsdtEth,
       kEthOtherSum, "0"},
      {"negative", request("eth", "eth", kEthLower, kEthOther, "-5"), "1101", "Invalid amount",
       kUsdtEth, kEthOtherSum, "-5"},
      {"minus zero", request("eth", "eth", kEthLower, kEthOther, "-0"), "1101", "Invalid amount",
       kUsdtEth, kEthOtherSum, "-0"},
      {"fraction", request("eth", "eth", kEthLower, kEthOther, "1.5"), "1101", "Invalid amount",
       kUsdtEth, kEthOtherSum, "1.5"},
      {"exponent", request("eth", "eth", kEthLower, kEthOther, "1e18"), "1101", "Invalid amount",
       kUsdtEth, kEthOtherSum, "1e18"},
      {"space", request("eth", "eth", kEthLower, kEthOther, " 1"), "1101", "Invalid amount",
       kUsdtEth, kEthOtherSum, " 1"},
      {"trailing space", request("eth", "eth", kEthLower, kEthOther, "1 "), "1101",
       "Invalid amount", kUsdtEth, kEthOtherSum, "1 "},
      {"underscore", request("eth", "eth", kEthLower, kEthOther, "1_000"), "1101", "Invalid amount",
       kUsdtEth, kEthOtherSum, "1_000"},
      {"hex", request("eth", "eth", kEthLower, kEthOther, "0x10"), "1101", "Invalid amount",
       kUsdtEth, kEthOtherSum, "0x10"},
      {"sign only", request("eth", "eth", kEthLower, kEthOther, "+"), "1101", "Invalid amount",
       kUsdtEth, kEthOtherSum, "+"},
      {"empty amount", request("tron", "usdc", kUsdtTron, kUsdcTron, ""), "1101", "Invalid amount",
       kUsdtTron, kUsdcTron, ""},
      {"plus sign kept", request("eth", "eth", kEthLower, kEthOther, "+7"), "", "", kUsdtEth,
       kEthOtherSum, "+7"},
      {"leading zeros kept", request("tron", "trx", kUsdtTron, kUsdcTron, "0007"), "", "",
       kUsdtTron, kUsdcTron, "0007"},
      {"coin of the other network passes here", request("eth", "trx", kEthLower, kEthOther, "1"),
       "", "", kUsdtEth, kEthOtherSum, "1"},
      {"huge amount", request("eth", "usdc", kEthLower, kEthOther, std::string(200, '9')), "", "",
       kUsdtEth, kEthOtherSum, std::string(200, '9')},
      // As long as the largest request allows: read in about a second, not minutes.
      {"amount of 4 MiB", request("eth", "usdc", kEthLower, kEthOther, std::string(1 << 22, '7')),
       "", "", kUsdtEth, kEthOtherSum, std::string(1 << 22, '7')},
  };
  for (const auto& c : cases) {
    ::service::TransferRequest req = c.in;
    // Works on a copy, because the call writes into its argument and the row's own request is
    // needed unchanged for the comparisons at the end of the loop.
    auto got = checkRequest(req);
    if (c.code.empty()) {
      // Stops the test on an unexpected refusal, since the lines below read through the result.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().code();
      EXPECT_GT(got->amount, 0) << c.name;
      // The number is parsed but the text is not rewritten: "0007" gives the amount 7 while the
      // request still says "0007".
      EXPECT_EQ(got->amount, *parseDecimal(c.amount)) << c.name;
      // What passed carries the request as the answer echoes it.
      req = got->request;
    } else {
      // After a refusal req is the argument itself, so the comparisons below see what the checks
      // had written into it before they stopped.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().code(), c.code) << c.name;
      EXPECT_EQ(got.error().message(), c.msg) << c.name;
    }
    // Shared by both outcomes: the request is taken from the result when it passed and from the
    // argument when it was refused.
    EXPECT_EQ(req.from(), c.from) << c.name;
    EXPECT_EQ(req.to(), c.to) << c.name;
    // The amount is echoed exactly as sent, spaces and signs included, even when it was the reason
    // for the refusal.
    EXPECT_EQ(req.amount(), c.amount) << c.name;
    // Compared with the input and not with a column of the table, because the checks leave id,
    // network and coin alone in every case.
    EXPECT_EQ(req.id(), c.in.id()) << c.name;
    EXPECT_EQ(req.network(), c.in.network()) << c.name;
    EXPECT_EQ(req.coin(), c.in.coin()) << c.name;
  }
}

// The request here is a valid one on purpose: toResponse() does not check it again, it only
// reports the error it is handed.
TEST(CheckRequest, RejectionResponseEchoesRequest) {
  auto req = request("eth", "eth", kEthLower, kEthOther, "1");
  auto resp = toResponse(req, TransferError(Answer::InvalidAmount));
  // Comparing the serialized bytes covers the whole message at once, so a field added to the
  // request later is compared too.
  EXPECT_EQ(resp.req().SerializeAsString(), req.SerializeAsString());
  // The error was built from the Answer value alone; both the code and the default message follow
  // from it.
  EXPECT_EQ(resp.code(), "1101");
  EXPECT_EQ(resp.msg(), "Invalid amount");
  // A refused request has sent no transaction, so there is no hash to report.
  EXPECT_EQ(resp.txhash(), "");
}

}  // namespace
}  // namespace corvane::transfer
