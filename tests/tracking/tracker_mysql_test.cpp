// The receipt tracker over its tables in the test MariaDB server, with scripted nodes:
// receipts and confirmations, reverted and dropped transactions, fee bumps and their
// ceiling, TRON blocks and expiry.

#include <gtest/gtest.h>

#include "chain/eth/builder.h"
#include "chain/eth/exchange.h"
#include "chain/eth/fake_eth_client.h"
#include "journal/ledger_rows.h"
#include "support/ledger_fixture.h"
#include "support/test_keys.h"
#include "tracking/mysql_tracks.h"
#include "tracking/tracker.h"

namespace corvane::tracking {
namespace {

using eth::testing::gwei;

// Signs as Sealwright would, with the sender's test key; counts its calls.
class KeySigner final : public Resigner {
 public:
  explicit KeySigner(keys::PrivateKey key) : key_(key) {}
  // Counts the call before signing, so a test that finds the count at 0 knows that no signature
  // was even asked for. The sender argument is ignored: the one key signs for whoever is named.
  Result<eth::EthTx> sign(const std::string&, const eth::EthTx& unsignedTx) override {
    ++calls;
    return testsupport::signEthTx(unsignedTx, key_);
  }
  int calls = 0;

 private:
  keys::PrivateKey key_;
};

// A TRON node that answers from its fields. Only the transaction info and the newest block are
// scripted; the calls that build or broadcast fail, because the tracker only reads from TRON.
class ScriptedTron final : public tron::TronClient {
 public:
  Result<protocol::NodeInfo> getNodeInfo() override { return fail("unused"); }
  Result<protocol::TransactionExtention> createTransaction2(
      const protocol::TransferContract&) override {
    return fail("unused");
  }
  Result<protocol::TransactionExtention> triggerContract(
      const protocol::TriggerSmartContract&) override {
    return fail("unused");
  }
  Result<protocol::Return> broadcastTransaction(const protocol::Transaction&) override {
    return fail("unused");
  }
  // The id is ignored, so two watched transactions cannot have different answers within one pass.
  Result<protocol::TransactionInfo> getTransactionInfoById(const Bytes&) override { return info; }
  Result<protocol::BlockExtention> getNowBlock() override {
    protocol::BlockExtention b;
    b.mutable_block_header()->mutable_raw_data()->set_number(head);
    b.mutable_block_header()->mutable_raw_data()->set_timestamp(headTimeMs);
    return b;
  }
  void close() override {}

  protocol::TransactionInfo info;  // empty: in no block yet
  std::int64_t head = 1000;
  // Milliseconds, the unit of the expiration given to watchTron. Tests move it by hand, so expiry
  // depends on the scripted block time and not on the real clock.
  std::int64_t headTimeMs = 1'700'000'000'000;
};

// Joins real tables to scripted nodes. The tracker and the fixture share the node objects, so a
// test changes a node's answers between passes and the next pass sees them.
class TrackerTest : public corvane::testsupport::MysqlLedgerTest {
 protected:
  void SetUp() override {
    MysqlLedgerTest::SetUp();
    // A fatal failure or skip in the base setup returns here without ending this function, and the
    // lines below need the pool it opens.
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(openTables(*pool_));
    store_ = std::make_shared<MysqlTrackStore>(pool_);
    ledger_ = std::make_shared<journal::MysqlLedgerRows>(pool_, mysqlLedger_);
    node_ = std::make_shared<eth::testing::FakeEthClient>();
    // A transfer without a receipt then counts as pending; with false it would count as dropped.
    node_->known = true;
    tron_ = std::make_shared<ScriptedTron>();
    key_ = testsupport::keyOf(9);
    signer_ = std::make_shared<KeySigner>(key_);
  }

  // The callbacks capture the fixture and read its members when called, so the tracker must not
  // outlive the test.
  std::unique_ptr<Tracker> tracker(TrackerSettings s) {
    s.quietMs = 0;  // every pass looks at every transfer
    return std::make_unique<Tracker>(
        store_, s, [this] { return std::shared_ptr<eth::EthClient>(node_); },
        [this] { return std::shared_ptr<tron::TronClient>(tron_); }, signer_, ledger_,
        [this](const std::string& sender, std::uint64_t nonce) {
          // Only notes which nonces the tracker gives up; no nonce source stands behind it here.
          forgotten_.emplace_back(sender, nonce);
        });
  }

  // A transfer as the chain hands it over after its node accepted it, with its ledger row.
  eth::Submitted sent(std::uint64_t nonce = 5) {
    // The nonce sets transfers apart: it changes the hash and gives the row id, so nonce 5 becomes
    // "t-5". Two calls with one nonce would describe the same transaction.
    eth::EthTx tx;
    tx.chainId = 1;
    tx.nonce = nonce;
    // The bump test's figures start from these two fees: a tip of 2 gwei and a cap of 22 gwei.
    tx.maxPriorityFeePerGas = gwei(2);
    tx.maxFeePerGas = gwei(22);
    tx.gas = 21000;
    tx.to = eth::Address{0x22};
    tx.value = 1000;
    eth::EthTx signedTx = testsupport::signEthTx(tx, key_);
    eth::Submitted s{signedTx, eth::ethTxHashText(signedTx),
                     eth::checksumText(testsupport::ethAddressOf(key_))};
    ledger::TransferRecord row;
    row.TxId = "t-" + std::to_string(nonce);
    row.Network = "eth";
    row.Coin = "eth";
    row.From = s.sender;
    row.To = eth::checksumText(*tx.to);
    row.Amount = "1000";
    row.TxHash = s.txHash;
    EXPECT_TRUE(ledger_->insert(row));
    return s;
  }

  // Finds a transfer by any of its hashes, the replacement's included. A failed lookup is reported
  // and gives an empty Tracked, so the caller's comparisons fail instead of dereferencing nothing.
  Tracked stored(const std::string& hash) {
    auto t = store_->findByHash(hash);
    EXPECT_TRUE(t && *t) << hash;
    return t && *t ? **t : Tracked{};
  }

  // Sets the receipt for this hash alone and leaves the node's height as it is; a test moves the
  // height itself, since confirmations are counted from it.
  void mine(const std::string& hash, eth::Receipt r) {
    node_->receipts.insert_or_assign(hash, Result<std::optional<eth::Receipt>>(r));
  }

  PassReport pass(Tracker& t) {
    auto r = t.runOnce();
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : PassReport{};
  }

  std::shared_ptr<MysqlTrackStore> store_;
  std::shared_ptr<journal::MysqlLedgerRows> ledger_;
  std::shared_ptr<eth::testing::FakeEthClient> node_;
  std::shared_ptr<ScriptedTron> tron_;
  keys::PrivateKey key_;
  std::shared_ptr<KeySigner> signer_;
  std::vector<std::pair<std::string, std::uint64_t>> forgotten_;
};

TEST_F(TrackerTest, AReceiptGivesTheFiguresAndConfirmationsGrowToTheDepth) {
  auto t = tracker(TrackerSettings{.ethDepth = 3});
  auto s = sent();
  t->watchEth(s);
  node_->height = std::uint64_t{100};
  EXPECT_EQ(pass(*t).looked, 1u);
  EXPECT_EQ(stored(s.txHash).state, TrackState::Pending);

  // Block 101, succeeded, 21000 gas at 3 gwei, which makes the fee 63000000000000 wei.
  mine(s.txHash, eth::Receipt{101, true, 21000, gwei(3)});
  node_->height = std::uint64_t{101};
  EXPECT_EQ(pass(*t).mined, 1u);
  Tracked m = stored(s.txHash);
  EXPECT_EQ(m.state, TrackState::Mined);
  EXPECT_EQ(m.outcome, "success");
  EXPECT_EQ(m.minedHash, s.txHash);
  EXPECT_EQ(m.blockNumber, std::optional<std::uint64_t>(101));
  // The receipt's own block counts as the first confirmation: 101 - 101 + 1 = 1.
  EXPECT_EQ(m.confirmations, 1u);
  EXPECT_EQ(m.gasUsed, std::optional<std::uint64_t>(21000));
  EXPECT_EQ(m.fee, (BigInt(21000) * gwei(3)).str());

  // 103 - 101 + 1 = 3 reaches ethDepth, so this pass confirms.
  node_->height = std::uint64_t{103};
  EXPECT_EQ(pass(*t).confirmed, 1u);
  Tracked c = stored(s.txHash);
  EXPECT_EQ(c.state, TrackState::Confirmed);
  EXPECT_EQ(c.confirmations, 3u);
  // Confirmed is final: the next pass does not look at it.
  EXPECT_EQ(pass(*t).looked, 0u);
}

// Three ways to fail, settled in one pass: a receipt that says so, a nonce used by another
// transaction, and a transaction the node has lost.
TEST_F(TrackerTest, RevertedAndDroppedAreFailures) {
  auto t = tracker(TrackerSettings{});
  auto reverted = sent(5);
  auto taken = sent(6);
  auto gone = sent(7);
  for (const auto& s : {reverted, taken, gone}) t->watchEth(s);
  mine(reverted.txHash, eth::Receipt{90, false, 30000, gwei(1)});
  // nonce 6 passed without our transaction: another one took it. Nonce 7: no node knows
  // the transaction any more.
  node_->mined = std::uint64_t{7};
  // Holds for every hash, so what separates nonce 6 from nonce 7 is the mined count: 7 means that
  // nonces 0 to 6 are used up.
  node_->known = false;
  EXPECT_EQ(pass(*t).failed, 3u);
  EXPECT_EQ(stored(reverted.txHash).outcome, "reverted");
  EXPECT_EQ(stored(reverted.txHash).state, TrackState::Failed);
  EXPECT_EQ(stored(taken.txHash).outcome, "dropped");
  EXPECT_EQ(stored(gone.txHash).outcome, "dropped");
  // Only the nonce no transaction holds is given again.
  ASSERT_EQ(forgotten_.size(), 1u);
  // Nonce 5 was spent by the reverted transaction and 6 by a stranger's; giving either out again
  // would produce a transaction the chain refuses.
  EXPECT_EQ(forgotten_[0].second, 7u);
}

TEST_F(TrackerTest, AStuckTransferIsReplacedAndMinedUnderTheNewHash) {
  auto t = tracker(TrackerSettings{.bumpAfterBlocks = 2});
  auto s = sent();
  t->watchEth(s);
  node_->height = std::uint64_t{100};
  node_->header = eth::Header{gwei(30)};  // the base fee rose past the fee cap of 22 gwei
  node_->tip = gwei(1);
  EXPECT_EQ(pass(*t).bumped, 0u);  // first seen at 100
  // 102 - 100 = 2 blocks without a receipt, which is bumpAfterBlocks.
  node_->height = std::uint64_t{102};
  EXPECT_EQ(pass(*t).bumped, 1u);
  Tracked b = stored(s.txHash);
  EXPECT_EQ(b.bumps, 1u);
  ASSERT_EQ(b.hashes.size(), 2u);
  // The first hash stays in the list, because the original may still be mined instead of its
  // replacement.
  EXPECT_EQ(b.hashes[0].txHash, s.txHash);
  EXPECT_EQ(b.hashes[1].feeCap, "62200000000");
  // What was broadcast is what was recorded first: the same nonce, both fees raised.
  auto replacement = eth::unmarshalJEthTx(b.hashes[1].signedTx);
  ASSERT_TRUE(replacement);
  ASSERT_TRUE(node_->sent);
  // Compares whole encoded transactions, signature included, so the stored copy can be sent again
  // unchanged.
  EXPECT_EQ(eth::binaryForm(*replacement), *node_->sent);
  EXPECT_EQ(replacement->nonce, s.tx.nonce);
  EXPECT_EQ(replacement->to, s.tx.to);
  EXPECT_EQ(replacement->value, s.tx.value);
  // The old tip of 2 gwei raised by a tenth; the node's suggestion of 1 gwei is lower and does not
  // pull it down.
  EXPECT_EQ(replacement->maxPriorityFeePerGas, BigInt("2200000000"));
  EXPECT_EQ(replacement->maxFeePerGas, BigInt("62200000000"));  // tip + 2 x 30 gwei
  const std::string newHash = eth::ethTxHashText(*replacement);
  EXPECT_EQ(b.hashes[1].txHash, newHash);
  // Each hash has its own ledger row, with the transfer's fields.
  auto rows = this->rows("SELECT `tx_id`,`tx_hash` FROM `corvane_transaction` ORDER BY `id`");
  ASSERT_EQ(rows.size(), 2u);
  // The replacement's row repeats the transfer's id, so both hashes lead back to one request.
  EXPECT_EQ(rows[1].at(0).value_or(""), "t-5");
  EXPECT_EQ(rows[1].at(1).value_or(""), newHash);

  mine(newHash, eth::Receipt{103, true, 21000, gwei(31)});
  node_->height = std::uint64_t{103};
  EXPECT_EQ(pass(*t).mined, 1u);
  // The new hash finds the same transfer; originHash keeps the first hash while minedHash names
  // the one that got into a block.
  Tracked m = stored(newHash);
  EXPECT_EQ(m.originHash, s.txHash);
  EXPECT_EQ(m.minedHash, newHash);
  EXPECT_EQ(m.state, TrackState::Mined);
}

TEST_F(TrackerTest, TheCeilingStopsTheBumpingAndMarksTheTransferStuck) {
  auto t = tracker(TrackerSettings{.bumpAfterBlocks = 1, .feeCapCeiling = gwei(40)});
  auto s = sent();
  t->watchEth(s);
  node_->height = std::uint64_t{100};
  node_->header = eth::Header{gwei(30)};  // a replacement needs 62.2 gwei
  (void)pass(*t);
  // One block after the first sighting a bump is due, but 62.2 gwei is over the ceiling of 40.
  node_->height = std::uint64_t{101};
  EXPECT_EQ(pass(*t).stuck, 1u);
  Tracked st = stored(s.txHash);
  EXPECT_EQ(st.state, TrackState::Stuck);
  // No second hash, no signature and no broadcast: the ceiling stops the bump before anything is
  // signed or recorded.
  EXPECT_EQ(st.hashes.size(), 1u);
  EXPECT_EQ(signer_->calls, 0);
  EXPECT_FALSE(node_->sent);
  // Still looked at: a receipt that comes later is taken.
  mine(s.txHash, eth::Receipt{101, true, 21000, gwei(1)});
  EXPECT_EQ(pass(*t).mined, 1u);
  EXPECT_EQ(stored(s.txHash).state, TrackState::Mined);
}

TEST_F(TrackerTest, TronConfirmedAtTheDepthOrFailedOnceExpired) {
  auto t = tracker(TrackerSettings{.tronDepth = 19});
  const std::string mined(64, 'a'), expired(64, 'b');
  // Expires one minute after the head block's time, so the first pass, with no block found, leaves
  // it pending.
  t->watchTron(mined, "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8", tron_->headTimeMs + 60'000);
  t->watchTron(expired, "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8", tron_->headTimeMs + 60'000);
  EXPECT_EQ(pass(*t).looked, 2u);
  EXPECT_EQ(stored(mined).state, TrackState::Pending);

  tron_->info.set_blocknumber(990);
  tron_->info.set_fee(1100000);
  tron_->info.mutable_receipt()->set_energy_usage_total(13000);
  tron_->headTimeMs += 120'000;  // past the expiration of what is in no block
  tron_->head = 1000;
  // The scripted node answers one info for every id: ask for the mined one alone first.
  auto first = store_->findByHash(expired);
  ASSERT_TRUE(first && *first);
  Tracked e = **first;
  e.state = TrackState::Failed;  // set aside for this pass
  ASSERT_TRUE(store_->update(e));
  (void)pass(*t);
  Tracked m = stored(mined);
  EXPECT_EQ(m.state, TrackState::Mined);
  // 1000 - 990 + 1 = 11, still short of the 19 wanted.
  EXPECT_EQ(m.confirmations, 11u);
  EXPECT_EQ(m.fee, "1100000");
  EXPECT_EQ(m.energy, std::optional<std::uint64_t>(13000));
  // 1008 - 990 + 1 = 19, exactly the depth.
  tron_->head = 1008;
  EXPECT_EQ(pass(*t).confirmed, 1u);
  EXPECT_EQ(stored(mined).state, TrackState::Confirmed);

  // Puts the set-aside transfer back. The mined one is confirmed by now and no longer looked at,
  // so emptying the node's info below touches only this one.
  e.state = TrackState::Pending;
  ASSERT_TRUE(store_->update(e));
  tron_->info = protocol::TransactionInfo();
  // In no block, and the head's time is a minute past the expiration.
  EXPECT_EQ(pass(*t).failed, 1u);
  EXPECT_EQ(stored(expired).state, TrackState::Failed);
  EXPECT_EQ(stored(expired).outcome, "expired");
}

// Watching the same transaction again must add neither a transfer nor a hash, or each pass would
// handle it twice.
TEST_F(TrackerTest, AddingTwiceKeepsTheFirst) {
  auto t = tracker(TrackerSettings{});
  auto s = sent();
  t->watchEth(s);
  t->watchEth(s);
  EXPECT_EQ(rows("SELECT `id` FROM `corvane_tracked`").size(), 1u);
  EXPECT_EQ(rows("SELECT `id` FROM `corvane_tracked_hash`").size(), 1u);
}

}  // namespace
}  // namespace corvane::tracking
