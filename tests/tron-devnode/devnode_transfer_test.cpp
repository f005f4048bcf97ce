// Corvane's TRON builders and exchange functions against the development node, with a
// test signer in Sealwright's place: build, exchange text out, sign, exchange text back,
// check, broadcast.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/tron/address.h"
#include "chain/tron/builder.h"
#include "chain/tron/client.h"
#include "common/hash.h"
#include "common/hex.h"
#include "common/secp256k1.h"
#include "devnode.h"
#include "keys.h"
#include "support/test_keys.h"

namespace corvane::tron {
namespace {

using protocol::Return;
using ::testing::HasSubstr;
using testsupport::keyOf;
Bytes address21(const keys::PrivateKey& key) { return testsupport::tronAddress21(key); }

// What Sealwright does with a TRON exchange text: sign SHA-256 of raw_data as r ‖ s ‖ v
// and hand back the signed transaction's exchange text.
std::string signExchangeText(const std::string& unsignedText, const keys::PrivateKey& key) {
  auto hex = hexDecode(unsignedText);
  EXPECT_TRUE(hex.has_value());
  protocol::Transaction tx;
  EXPECT_TRUE(tx.ParseFromString(toString(*hex)));
  tx.add_signature(testsupport::tronSignature(tx, key));
  return hexEncode(tx.SerializeAsString());
}

enum class Coin { Trx, Usdt, Usdc };

class DevNodeTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devnode::NodeOptions o;
    o.blockInterval = std::chrono::milliseconds(0);
    o.chain.startHeight = 5000;
    o.chain.genesis.trx[address21(kAlice)] = 10'000'000;
    o.chain.genesis.tokens[*decodeAddress(chain::kTronUsdt)][address21(kAlice)] = BigInt(3'000'000);
    o.chain.genesis.tokens[*decodeAddress(chain::kTronUsdc)][address21(kAlice)] = BigInt(2'000'000);
    auto n = devnode::DevNode::start(std::move(o));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    node_ = std::move(*n);
    auto c = openTronClient(node_->address());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }
  void TearDown() override {
    if (client_) client_->close();
  }

  Result<protocol::TransactionExtention> build(Coin coin, const BigInt& amount) {
    switch (coin) {
      case Coin::Trx: return buildTransferTrx(*client_, alice_, bob_, amount);
      case Coin::Usdt: return buildTransferUsdtOfTron(*client_, alice_, bob_, amount);
      case Coin::Usdc: return buildTransferUsdcOfTron(*client_, alice_, bob_, amount);
    }
    return fail("unknown coin");
  }

  // The pipeline's steps from the built transaction to the node's answer.
  struct Sent {
    std::string hashText;
    protocol::Transaction signedTx;
    Return record;
  };
  Sent signAndBroadcast(const protocol::TransactionExtention& ext, const keys::PrivateKey& key) {
    Sent out;
    auto text = marshalJTronTx(ext.transaction());
    EXPECT_TRUE(text.has_value());
    out.hashText = tronTxHashText(ext.txid());
    auto signedTx = unmarshalJTronTx(signExchangeText(*text, key));
    EXPECT_TRUE(signedTx.has_value());
    out.signedTx = *signedTx;
    auto ok = checkSignedTronTx(ext.transaction(), *signedTx);
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    auto record = broadcastTronTx(*client_, *signedTx);
    EXPECT_TRUE(record.has_value()) << record.error().message();
    if (record) out.record = *record;
    return out;
  }

  BigInt balance(Coin coin, const std::string& who) {
    if (coin == Coin::Trx) {
      auto b = node_->chain().trxBalance(who);
      EXPECT_TRUE(b.has_value());
      return b ? BigInt(*b) : BigInt(-1);
    }
    auto b =
        node_->chain().tokenBalance(coin == Coin::Usdt ? chain::kTronUsdt : chain::kTronUsdc, who);
    EXPECT_TRUE(b.has_value());
    return b ? *b : BigInt(-1);
  }

  const keys::PrivateKey kAlice = keyOf(0x11);
  const keys::PrivateKey kMallory = keyOf(0x22);
  std::string alice_ = addressText(address21(kAlice));
  std::string bob_ = addressText(address21(keyOf(0x33)));
  std::unique_ptr<devnode::DevNode> node_;
  std::shared_ptr<TronClient> client_;
};

TEST_F(DevNodeTransferTest, TrxUsdtAndUsdcAreAccepted) {
  struct Case {
    Coin coin;
    const char* name;
    BigInt amount;
    BigInt aliceAfter;
    std::int64_t feeLimit;
  } cases[] = {
      {Coin::Trx, "trx", 1'000'000, 9'000'000, 0},
      {Coin::Usdt, "usdt", 1, 2'999'999, kTokenFeeLimit},
      {Coin::Usdc, "usdc", 1'500'000, 500'000, kTokenFeeLimit},
  };
  for (const auto& c : cases) {
    auto ext = build(c.coin, c.amount);
    ASSERT_TRUE(ext.has_value()) << c.name << ": " << ext.error().message();
    EXPECT_EQ(ext->transaction().raw_data().fee_limit(), c.feeLimit) << c.name;
    auto sent = signAndBroadcast(*ext, kAlice);
    EXPECT_TRUE(sent.record.result()) << c.name << ": " << tronReturnText(sent.record);
    EXPECT_EQ(sent.record.code(), Return::SUCCESS) << c.name;
    EXPECT_EQ(tronReturnText(sent.record), R"({"result":true})") << c.name;
    EXPECT_EQ(balance(c.coin, alice_), c.aliceAfter) << c.name;
    EXPECT_EQ(balance(c.coin, bob_), c.amount) << c.name;

    // The hash Corvane reports is the id the node applied.
    auto applied = node_->chain().applied();
    ASSERT_FALSE(applied.empty()) << c.name;
    EXPECT_EQ(sent.hashText, "0x" + hexEncode(applied.back().txid)) << c.name;
    EXPECT_EQ(applied.back().coin, c.name);
    EXPECT_EQ(applied.back().feeLimit, c.feeLimit) << c.name;
  }
  // Each coin moved only its own balance.
  EXPECT_EQ(balance(Coin::Trx, alice_), 9'000'000);
}

TEST_F(DevNodeTransferTest, RefusalsCarryTheirCodes) {
  // Signed by a key that does not own the sender account.
  auto ext = build(Coin::Usdt, 10);
  ASSERT_TRUE(ext.has_value()) << ext.error().message();
  auto forged = signAndBroadcast(*ext, kMallory);
  EXPECT_FALSE(forged.record.result());
  EXPECT_EQ(forged.record.code(), Return::SIGERROR);
  EXPECT_THAT(tronReturnText(forged.record), HasSubstr(R"({"code":1,"message":")"));

  // The same transaction, once accepted, a second time.
  ext = build(Coin::Trx, 10);
  ASSERT_TRUE(ext.has_value()) << ext.error().message();
  auto first = signAndBroadcast(*ext, kAlice);
  ASSERT_TRUE(first.record.result()) << tronReturnText(first.record);
  auto again = broadcastTronTx(*client_, first.signedTx);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->code(), Return::DUP_TRANSACTION_ERROR);
  EXPECT_THAT(tronReturnText(*again), HasSubstr(R"({"code":5,)"));

  // Signed in time but broadcast after its expiration.
  ext = build(Coin::Usdc, 10);
  ASSERT_TRUE(ext.has_value()) << ext.error().message();
  node_->chain().advanceClock(std::chrono::minutes(2));
  auto late = signAndBroadcast(*ext, kAlice);
  EXPECT_EQ(late.record.code(), Return::TRANSACTION_EXPIRATION_ERROR);

  // Only the one good TRX transfer moved anything.
  EXPECT_EQ(balance(Coin::Trx, bob_), 10);
  EXPECT_EQ(balance(Coin::Usdt, bob_), 0);
  EXPECT_EQ(balance(Coin::Usdc, bob_), 0);
}

TEST_F(DevNodeTransferTest, NodeRefusalsReachTheBuilder) {
  // More TRX than the sender holds: the node refuses at construction already.
  auto ext = build(Coin::Trx, 10'000'001);
  ASSERT_FALSE(ext.has_value());
  EXPECT_THAT(ext.error().message(), HasSubstr("balance is not sufficient"));

  // A token transfer the holder cannot cover builds but is refused at broadcast.
  ext = build(Coin::Usdt, 3'000'001);
  ASSERT_TRUE(ext.has_value()) << ext.error().message();
  auto sent = signAndBroadcast(*ext, kAlice);
  EXPECT_EQ(sent.record.code(), Return::CONTRACT_VALIDATE_ERROR);
  EXPECT_EQ(balance(Coin::Usdt, alice_), 3'000'000);
}

TEST_F(DevNodeTransferTest, ASignerThatChangesTheTransactionFailsTheCheck) {
  auto ext = build(Coin::Trx, 10);
  ASSERT_TRUE(ext.has_value()) << ext.error().message();
  // A signer that raises the amount and signs its own version: the node itself would take
  // it (the signature is good), so the check before broadcasting is what stops it.
  auto changed = ext->transaction();
  protocol::TransferContract transfer;
  ASSERT_TRUE(transfer.ParseFromString(changed.raw_data().contract(0).parameter().value()));
  transfer.set_amount(9'000'000);
  changed.mutable_raw_data()->mutable_contract(0)->mutable_parameter()->set_value(
      transfer.SerializeAsString());
  auto text = marshalJTronTx(changed);
  ASSERT_TRUE(text.has_value());
  auto signedTx = unmarshalJTronTx(signExchangeText(*text, kAlice));
  ASSERT_TRUE(signedTx.has_value());
  EXPECT_FALSE(checkSignedTronTx(ext->transaction(), *signedTx).has_value());
  EXPECT_TRUE(node_->chain().applied().empty());
}

TEST_F(DevNodeTransferTest, HeightIsReadable) {
  auto info = client_->getNodeInfo();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_THAT(info->block(), ::testing::StartsWith("Num:5000,ID:0000000000001388"));
}

TEST_F(DevNodeTransferTest, AnAcceptedTransferIsReportedOnceItsBlockExists) {
  auto ext = build(Coin::Trx, 1'000);
  ASSERT_TRUE(ext.has_value()) << ext.error().message();
  auto sent = signAndBroadcast(*ext, kAlice);
  ASSERT_TRUE(sent.record.result());
  const Bytes txid(ext->txid().begin(), ext->txid().end());

  // Accepted at head 5000: it goes into block 5001, which is still to come.
  auto before = client_->getTransactionInfoById(txid);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(before->blocknumber(), 0);

  node_->chain().produceBlock();
  auto head = client_->getNowBlock();
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->block_header().raw_data().number(), 5001);
  EXPECT_EQ(head->block_header().raw_data().timestamp(), node_->chain().headBlockTimeMs());
  auto after = client_->getTransactionInfoById(txid);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->blocknumber(), 5001);
  EXPECT_EQ(after->result(), protocol::TransactionInfo::SUCESS);
  EXPECT_EQ(after->id(), ext->txid());

  // An id the node never accepted reads as an empty message.
  auto unknown = client_->getTransactionInfoById(Bytes(32, 0x5a));
  ASSERT_TRUE(unknown.has_value()) << unknown.error().message();
  EXPECT_EQ(unknown->blocknumber(), 0);
  EXPECT_TRUE(unknown->id().empty());
}

}  // namespace
}  // namespace corvane::tron
