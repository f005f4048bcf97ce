// Real transfers on anvil (chain id 1): ETH, USDT and USDC over each of http, ws and ipc,
// with the estimation reads one by one and as one batch. Each transfer is built by the
// builders against the node, written as the exchange text, signed by a test key, read
// back, checked, submitted, and must be mined with the hash ethTxHashText reported and
// move exactly the amount.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "chain/eth/builder.h"
#include "chain/eth/client.h"
#include "chain/eth/exchange.h"
#include "chain/eth/http_transport.h"
#include "chain/eth/ipc_transport.h"
#include "chain/eth/jsonrpc.h"
#include "chain/eth/node_address.h"
#include "chain/eth/ws_transport.h"
#include "common/secp256k1.h"
#include "support/anvil.h"
#include "support/erc20.h"
#include "support/test_keys.h"

namespace corvane::eth {
namespace {

// anvil's first default account.
const char* kSender = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
const char* kSenderKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

struct Case {
  const char* transport;  // http, ws, ipc
  const char* coin;       // eth, usdt, usdc
  bool batch = false;     // the estimation reads as one batch
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.transport << " " << c.coin << (c.batch ? " batch" : "");
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.transport) + "_" + info.param.coin +
         (info.param.batch ? "_batch" : "");
}

// Counts what goes through the real transport it wraps, and what anvil made of batches.
struct Counts {
  int singles = 0;
  int batches = 0;
  int refused = 0;
};

class CountingTransport : public JsonRpcTransport {
 public:
  CountingTransport(std::unique_ptr<JsonRpcTransport> inner, std::shared_ptr<Counts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  Result<Json> roundTrip(const Context& ctx, std::uint64_t id,
                         const std::string& request) override {
    ++counts_->singles;
    return inner_->roundTrip(ctx, id, request);
  }
  Result<BatchReply> batchRoundTrip(const Context& ctx, const std::vector<std::uint64_t>& ids,
                                    const std::string& batch) override {
    ++counts_->batches;
    auto reply = inner_->batchRoundTrip(ctx, ids, batch);
    if (reply && !reply->refused.empty()) ++counts_->refused;
    return reply;
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<JsonRpcTransport> inner_;
  std::shared_ptr<Counts> counts_;
};

Result<std::shared_ptr<EthClient>> countingClient(const std::string& address, bool batch,
                                                  std::shared_ptr<Counts> counts) {
  auto a = parseNodeAddress(address);
  if (!a) return a.error();
  std::unique_ptr<JsonRpcTransport> t;
  if (a->transport == Transport::Http) {
    t = makeHttpTransport(*a);
  } else {
    auto dialed = a->transport == Transport::Ws ? dialWsTransport(*a) : dialIpcTransport(a->path);
    if (!dialed) return dialed.error();
    t = std::move(*dialed);
  }
  return makeEthClient(std::make_unique<CountingTransport>(std::move(t), std::move(counts)),
                       EthClientOptions{batch, address});
}

EthTx signWithTestKey(EthTx tx) {
  return testsupport::signEthTx(std::move(tx), testsupport::keyFromHex(kSenderKey));
}

// A recipient no other case uses, so the cases do not depend on each other's order.
Address recipientFor(const Case& c) {
  return testsupport::ethAddressFromSeed(std::string("corvane transfer recipient/") + c.transport +
                                         "/" + c.coin + (c.batch ? "/batch" : ""));
}

class AnvilTransfer : public ::testing::TestWithParam<Case> {};

TEST_P(AnvilTransfer, IsMinedWithTheReportedHashAndMovesTheAmount) {
  const Case c = GetParam();
  CORVANE_ANVIL_ENV(env);
  const std::string transport = c.transport;
  const std::string address = transport == "http" ? env.http : transport == "ws" ? env.ws : env.ipc;
  const std::string& admin = env.http;
  auto counts = std::make_shared<Counts>();
  auto dialed = countingClient(address, c.batch, counts);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
  std::shared_ptr<EthClient> client = *dialed;

  const Address sender = *parseAddress(kSender);
  const Address recipient = recipientFor(c);
  const std::string recipientText = checksumText(recipient);
  const std::string coin = c.coin;
  const std::optional<Address> token = coin == "usdt"   ? std::optional(ethUsdt)
                                       : coin == "usdc" ? std::optional(ethUsdc)
                                                        : std::nullopt;
  const BigInt amount = token ? BigInt(1234567) : BigInt("1000000000000000123");

  if (token) {
    ASSERT_TRUE(testsupport::installToken(admin, *token).has_value());
    ASSERT_TRUE(
        testsupport::setTokenBalance(admin, *token, sender, BigInt("1000000000000")).has_value());
  }
  auto balanceOf = [&](const Address& who) -> BigInt {
    auto b = token ? testsupport::tokenBalance(admin, *token, who)
                   : testsupport::ethGetBalance(admin, who);
    EXPECT_TRUE(b.has_value()) << b.error().message();
    return b ? *b : BigInt(-1);
  };
  const BigInt senderBefore = balanceOf(sender);
  const BigInt recipientBefore = balanceOf(recipient);
  const BigInt senderEthBefore = *testsupport::ethGetBalance(admin, sender);

  Result<EthTx> built = coin == "eth" ? buildTransferEth(*client, kSender, recipientText, amount)
                        : coin == "usdt"
                            ? buildTransferUsdtOfEth(*client, kSender, recipientText, amount)
                            : buildTransferUsdcOfEth(*client, kSender, recipientText, amount);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // anvil takes the batch: one message carried the reads, and none went alone.
  EXPECT_EQ(counts->batches, c.batch ? 1 : 0);
  EXPECT_EQ(counts->refused, 0);
  EXPECT_EQ(counts->singles, c.batch ? 0 : 4);
  EXPECT_GT(built->gas, 0u);
  EXPECT_GT(built->maxFeePerGas, 0);

  // The exchange as the pipeline does it: unsigned text out, signed text back.
  auto unsignedText = marshalJEthTx(*built);
  ASSERT_TRUE(unsignedText.has_value());
  auto toSign = unmarshalJEthTx(*unsignedText);
  ASSERT_TRUE(toSign.has_value()) << toSign.error().message();
  ASSERT_EQ(*toSign, *built);
  auto signedText = marshalJEthTx(signWithTestKey(*toSign));
  ASSERT_TRUE(signedText.has_value());
  auto signedTx = unmarshalJEthTx(*signedText);
  ASSERT_TRUE(signedTx.has_value()) << signedTx.error().message();
  ASSERT_TRUE(checkSignedEthTx(*built, *signedTx, sender).has_value());

  const Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(30));
  auto submitted = submitEthTx(*client, ctx, *signedTx);
  ASSERT_TRUE(submitted.has_value()) << submitted.error().message();
  const std::string hash = ethTxHashText(*signedTx);

  // anvil mines on arrival; allow it a moment to index the receipt.
  Result<Json> receipt = Json(nullptr);
  for (int i = 0; i < 50; ++i) {
    receipt = testsupport::ethGetTransactionReceipt(admin, hash);
    if (!receipt || !receipt->is_null()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
  ASSERT_FALSE(receipt->is_null()) << "no receipt for " << hash;
  EXPECT_EQ((*receipt)["transactionHash"], hash);
  EXPECT_EQ((*receipt)["status"], "0x1");
  EXPECT_EQ((*receipt)["from"], lowerText(sender));
  EXPECT_EQ((*receipt)["to"], lowerText(token ? *token : recipient));

  EXPECT_EQ(balanceOf(recipient) - recipientBefore, amount);
  EXPECT_EQ(
      senderBefore - balanceOf(sender),
      token ? amount
            : amount + *readBig((*receipt)["gasUsed"]) * *readBig((*receipt)["effectiveGasPrice"]));
  if (token) {
    // The sender paid the fee in ETH and no ETH moved to the contract.
    const BigInt fee = *readBig((*receipt)["gasUsed"]) * *readBig((*receipt)["effectiveGasPrice"]);
    EXPECT_EQ(senderEthBefore - *testsupport::ethGetBalance(admin, sender), fee);
    ASSERT_EQ((*receipt)["logs"].size(), 1u);
  }
  client->close();
}

INSTANTIATE_TEST_SUITE_P(Transports, AnvilTransfer,
                         ::testing::Values(Case{"http", "eth"}, Case{"http", "usdt"},
                                           Case{"http", "usdc"}, Case{"ws", "eth"},
                                           Case{"ws", "usdt"}, Case{"ws", "usdc"},
                                           Case{"ipc", "eth"}, Case{"ipc", "usdt"},
                                           Case{"ipc", "usdc"}, Case{"http", "eth", true},
                                           Case{"http", "usdc", true}, Case{"ws", "usdt", true},
                                           Case{"ipc", "eth", true}),
                         caseName);

}  // namespace
}  // namespace corvane::eth
