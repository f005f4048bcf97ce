// The builders, the fee/gas/nonce estimation against a scripted node, submission and
// the hash text.

#include <gtest/gtest.h>

#include <chrono>

#include "chain/erc20.h"
#include "chain/eth/builder.h"
#include "fake_eth_client.h"
#include "support/erc20.h"

namespace corvane::eth {
namespace {

using testing::FakeEthClient;
using testing::gwei;

// Runs the Ethereum transfer builders against FakeEthClient, whose settable fields script the
// answers and which records the calls it gets. A builder checks the addresses and the amount, then
// takes fees, gas and nonce from four node calls; the tests compare the resulting EthTx with what
// the fake recorded. Submission starts from a built transaction with signature values set by hand
// and checks the bytes that reach the node. The remaining tests pin constants, call data, the hash
// text and the token fixture's code.
const char* kSender = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
const char* kRecipient = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

// The order counts as well as the names: the failure test below relies on it when it expects one
// to four calls, depending on which step fails.
const std::vector<std::string> kEstimationCalls = {"eth_getBlockByNumber",
                                                   "eth_maxPriorityFeePerGas", "eth_estimateGas",
                                                   "eth_getTransactionCount"};

TEST(Constants, Values) {
  // checksumText gives the mixed-case form with 0x, while hexEncode gives lowercase digits without
  // a prefix, so the expected strings differ in style.
  EXPECT_EQ(checksumText(ethUsdt), "0xdAC17F958D2ee523a2206206994597C13D831ec7");
  EXPECT_EQ(checksumText(ethUsdc), "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48");
  EXPECT_EQ(hexEncode(chain::kErc20TransferSelector), "a9059cbb");
  // The selector is the first four bytes of the signature's Keccak-256.
  EXPECT_EQ(hexEncode(keccak256("transfer(address,uint256)")).substr(0, 8), "a9059cbb");
}

TEST(PackTransfer, Words) {
  const Address to = *parseAddress(kRecipient);
  // The cases sit on both edges of an unsigned 256-bit word: 0 and 2^256 - 1 are packed, while -1
  // and 2^256 are errors.
  struct Case {
    BigInt amount;
    std::string word;  // the second word, or empty for an error
  } const cases[] = {
      {1, std::string(63, '0') + "1"},
      {0, std::string(64, '0')},
      {BigInt("1000000"), std::string(59, '0') + "f4240"},
      {(BigInt(1) << 256) - 1, std::string(64, 'f')},
      {BigInt(1) << 256, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    auto data = packTransfer(to, c.amount);
    if (c.word.empty()) {
      EXPECT_FALSE(data.has_value()) << c.amount;
      continue;
    }
    ASSERT_TRUE(data.has_value()) << c.amount;
    // The address is 20 bytes, so 24 zero digits pad it on the left to a 32-byte word. The amount
    // is padded the same way: 1000000 is f4240, five digits after 59 zeros.
    EXPECT_EQ(hexEncode(*data), "a9059cbb" + std::string(24, '0') +
                                    "70997970c51812dc3a010c7d01b50e0d17dc79c8" + c.word);
    // 4 selector bytes plus two 32-byte words.
    EXPECT_EQ(data->size(), 68u);
  }
}

TEST(Build, EthTransfer) {
  FakeEthClient node;
  node.gas = std::uint64_t{21000};
  node.nonce = std::uint64_t{42};
  auto tx = buildTransferEth(node, kSender, kRecipient, BigInt("1234567890123456789"));
  ASSERT_TRUE(tx.has_value()) << tx.error().message();
  EXPECT_EQ(node.methods(), kEstimationCalls);
  EXPECT_EQ(tx->chainId, 1);
  EXPECT_EQ(tx->nonce, 42u);
  EXPECT_EQ(tx->gas, 21000u);  // no margin added
  EXPECT_EQ(tx->maxPriorityFeePerGas, gwei(2));
  EXPECT_EQ(tx->maxFeePerGas, gwei(22));  // 2 + 2 x 10 gwei
  EXPECT_EQ(tx->to, *parseAddress(kRecipient));
  EXPECT_EQ(tx->value, BigInt("1234567890123456789"));
  EXPECT_TRUE(tx->data.empty());
  EXPECT_TRUE(tx->accessList.empty());
  // A built transaction is unsigned, so the three signature fields stay zero.
  EXPECT_EQ(tx->v, 0);
  EXPECT_EQ(tx->r, 0);
  EXPECT_EQ(tx->s, 0);
  // The estimateGas call object: no data for ETH.
  ASSERT_TRUE(node.estimated.has_value());
  EXPECT_EQ(node.estimated->from, *parseAddress(kSender));
  EXPECT_EQ(node.estimated->to, *parseAddress(kRecipient));
  EXPECT_EQ(node.estimated->value, BigInt("1234567890123456789"));
  EXPECT_TRUE(node.estimated->data.empty());
  // The nonce belongs to the paying account; asking for the recipient's would give a number the
  // sender cannot use.
  EXPECT_EQ(node.nonceOf, *parseAddress(kSender));
}

// In a token transfer the transaction goes to the contract with a value of 0, and the recipient
// and the amount appear only in the call data.
TEST(Build, TokenTransfers) {
  struct Case {
    const char* name;
    Result<EthTx> (*build)(EthClient&, const std::string&, const std::string&, const BigInt&);
    Address contract;
  } const cases[] = {
      {"usdt", buildTransferUsdtOfEth, ethUsdt},
      {"usdc", buildTransferUsdcOfEth, ethUsdc},
  };
  for (const auto& c : cases) {
    FakeEthClient node;
    auto tx = c.build(node, kSender, kRecipient, 1);
    ASSERT_TRUE(tx.has_value()) << c.name << ": " << tx.error().message();
    const std::string data = "a9059cbb" + std::string(24, '0') +
                             "70997970c51812dc3a010c7d01b50e0d17dc79c8" + std::string(63, '0') +
                             "1";
    EXPECT_EQ(tx->to, c.contract) << c.name;
    EXPECT_EQ(tx->value, 0) << c.name;
    EXPECT_EQ(hexEncode(tx->data), data) << c.name;
    ASSERT_TRUE(node.estimated.has_value());
    // The estimate must describe the same call as the transaction, or the gas limit would be
    // measured for different work.
    EXPECT_EQ(node.estimated->to, c.contract) << c.name;
    EXPECT_EQ(node.estimated->value, 0) << c.name;
    EXPECT_EQ(hexEncode(node.estimated->data), data) << c.name;
  }
}

// The cap is twice the base fee plus the tip, and the tip passes through unchanged. Base 7 with
// tip 0 gives 14; base 2^255 with tip 1 gives 2^256 + 1, which a 256-bit type could not hold.
TEST(EstimateGas, FeeArithmetic) {
  struct Case {
    BigInt base, tip, cap;
  } const cases[] = {
      {gwei(10), gwei(2), gwei(22)},
      {0, 0, 0},
      {7, 0, 14},
      {0, 5, 5},
      // No upper bound: integers of any size.
      {(BigInt(1) << 255), 1, (BigInt(1) << 256) + 1},
  };
  for (const auto& c : cases) {
    FakeEthClient node;
    node.header = Header{c.base};
    node.tip = c.tip;
    EthTx draft;
    ASSERT_TRUE(estimateGas(node, *parseAddress(kSender), draft).has_value());
    EXPECT_EQ(draft.maxFeePerGas, c.cap) << c.base << " " << c.tip;
    EXPECT_EQ(draft.maxPriorityFeePerGas, c.tip);
  }
}

TEST(EstimateGas, OneThirtySecondDeadlineOverAllFourCalls) {
  FakeEthClient node;
  // The deadline is set at some moment between the two clock readings, so adding 30 seconds to
  // each gives exact bounds without assuming how fast the test runs.
  const auto before = Context::Clock::now();
  EthTx draft;
  ASSERT_TRUE(estimateGas(node, *parseAddress(kSender), draft).has_value());
  const auto after = Context::Clock::now();
  ASSERT_EQ(node.calls.size(), 4u);
  for (const auto& call : node.calls) {
    ASSERT_TRUE(call.deadline.has_value()) << call.method;
    // Equal deadlines show that the calls share one time limit. A fresh 30 seconds for each would
    // let the whole estimation last up to two minutes.
    EXPECT_EQ(*call.deadline, *node.calls[0].deadline) << call.method;
  }
  EXPECT_GE(*node.calls[0].deadline, before + std::chrono::seconds(30));
  EXPECT_LE(*node.calls[0].deadline, after + std::chrono::seconds(30));
}

TEST(EstimateGas, FirstFailureEndsItAndLeavesTheDraftUnfilled) {
  struct Case {
    const char* name;
    // A plain function pointer, so the same script can be applied to two separate fakes: one for
    // estimateGas and one for the builder.
    void (*script)(FakeEthClient&);
    std::size_t callsMade;
    std::string error;
  } const cases[] = {
      {"header", [](FakeEthClient& n) { n.header = fail("not found"); }, 1, "not found"},
      {"no base fee", [](FakeEthClient& n) { n.header = Header{std::nullopt}; }, 1,
       "latest block has no baseFeePerGas: the node does not support EIP-1559 fees"},
      {"tip", [](FakeEthClient& n) { n.tip = fail("context deadline exceeded"); }, 2,
       "context deadline exceeded"},
      {"gas",
       [](FakeEthClient& n) { n.gas = fail("execution reverted: ERC20: insufficient balance"); }, 3,
       "execution reverted: ERC20: insufficient balance"},
      {"nonce", [](FakeEthClient& n) { n.nonce = fail("JSON-RPC response has no result"); }, 4,
       "JSON-RPC response has no result"},
  };
  for (const auto& c : cases) {
    FakeEthClient node;
    c.script(node);
    EthTx draft;
    // Gives the draft a field that estimateGas does not own, so the comparison below also catches
    // a draft that was reset on failure.
    draft.to = ethUsdt;
    const EthTx untouched = draft;
    auto st = estimateGas(node, *parseAddress(kSender), draft);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(node.calls.size(), c.callsMade) << c.name;
    // Matters most in the nonce case: fees and gas are already known by then, yet none of them may
    // be in the draft. The fields can be written only once all four calls have succeeded.
    EXPECT_EQ(draft, untouched) << c.name;

    // The builders return the same error and no transaction.
    FakeEthClient again;
    c.script(again);
    auto tx = buildTransferUsdtOfEth(again, kSender, kRecipient, 1);
    ASSERT_FALSE(tx.has_value()) << c.name;
    EXPECT_EQ(tx.error().message(), c.error) << c.name;
  }
}

TEST(Build, RefusedBeforeAnyNodeCall) {
  struct Case {
    const char* name;
    std::string from, to;
    BigInt amount;
    std::string error;
  } const cases[] = {
      {"amount over 256 bits", kSender, kRecipient, BigInt(1) << 256,
       "amount does not fit in 256 bits"},
      {"negative amount", kSender, kRecipient, -1, "amount must not be negative"},
      {"bad sender", "0x1234", kRecipient, 1, "invalid sender address: "},
      {"bad recipient", kSender, "TXYZ", 1, "invalid recipient address: "},
  };
  using Builder =
      Result<EthTx> (*)(EthClient&, const std::string&, const std::string&, const BigInt&);
  // All three builders get every bad input because their paths differ: an ETH transfer has no call
  // data, so its amount limits cannot depend on packing a token call.
  const Builder builders[] = {buildTransferEth, buildTransferUsdtOfEth, buildTransferUsdcOfEth};
  for (const auto& c : cases) {
    for (Builder build : builders) {
      FakeEthClient node;
      auto tx = build(node, c.from, c.to, c.amount);
      ASSERT_FALSE(tx.has_value()) << c.name;
      // rfind from position 0 is a prefix test: the address errors go on with details after the
      // colon, which are left open here.
      EXPECT_EQ(tx.error().message().rfind(c.error, 0), 0u)
          << c.name << ": " << tx.error().message();
      EXPECT_TRUE(node.calls.empty()) << c.name;
    }
  }
  // The largest amount that fits is built.
  FakeEthClient node;
  // 2^256 - 1 is one below the refused amount, which fixes the limit exactly.
  EXPECT_TRUE(buildTransferEth(node, kSender, kRecipient, (BigInt(1) << 256) - 1).has_value());
}

TEST(Submit, SendsTheBinaryFormUnderTheCallersContext) {
  FakeEthClient node;
  auto tx = buildTransferEth(node, kSender, kRecipient, 5);
  ASSERT_TRUE(tx.has_value());
  // These numbers are not a valid signature. Submission still succeeds, so submitEthTx does not
  // verify one; they only make the signature fields nonzero in the binary form.
  tx->v = 1;
  tx->r = 12345;
  tx->s = 67890;
  // Drops the four estimation calls, so that methods() lists the submission alone and calls[0] is
  // the send.
  node.calls.clear();
  const Context caller = Context::withTimeout(Context::background(), std::chrono::hours(2));
  // Cancelled before the call, yet the node is still asked: submitEthTx hands the context on
  // without looking at it. Refusing a caller who has already gone is left to the chain's submit
  // step.
  caller.cancel();
  ASSERT_TRUE(submitEthTx(node, caller, *tx).has_value());
  ASSERT_EQ(node.methods(), std::vector<std::string>{"eth_sendRawTransaction"});
  EXPECT_EQ(node.sent, binaryForm(*tx));
  EXPECT_EQ(node.calls[0].deadline, caller.deadline());  // no deadline of its own
  EXPECT_TRUE(node.sentCancelled);

  // The node's error text must come back unchanged, with no prefix added.
  node.sendResult = fail("nonce too low");
  auto st = submitEthTx(node, Context::background(), *tx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "nonce too low");
}

TEST(EthTxHashText, IsKeccakOfTheBinaryForm) {
  FakeEthClient node;
  auto tx = buildTransferEth(node, kSender, kRecipient, 5);
  ASSERT_TRUE(tx.has_value());
  const std::string text = ethTxHashText(*tx);
  EXPECT_EQ(text, "0x" + hexEncode(keccak256(binaryForm(*tx))));
  // 0x plus two digits for each of the 32 hash bytes.
  EXPECT_EQ(text.size(), 66u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdefx"), std::string::npos);
}

TEST(TokenFixture, RuntimeCodeAnswersTransferAndBalanceOf) {
  // The anvil tests put this code at the token addresses; its dispatcher must know the
  // selector the builders call and the one the tests read balances with.
  auto code = corvane::testsupport::tokenRuntimeCode();
  ASSERT_TRUE(code.has_value()) << code.error().message();
  const std::string hex = hexEncode(*code);
  // The opening bytes must be at the very start, while the two selectors below may appear anywhere
  // in the code.
  EXPECT_EQ(hex.rfind("6080604052", 0), 0u);
  EXPECT_NE(hex.find("63" + hexEncode(chain::kErc20TransferSelector)),
            std::string::npos);                          // PUSH4 a9059cbb
  EXPECT_NE(hex.find("6370a08231"), std::string::npos);  // PUSH4 balanceOf
}

}  // namespace
}  // namespace corvane::eth
