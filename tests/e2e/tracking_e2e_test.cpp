// Managed nonces, receipt tracking and fee bumps end to end: an anvil of the test's own
// (its mining is changed), the development signer and TRON node in-process, MariaDB,
// and Corvane's service wired by tracking::start from the configuration, as start-up
// wires it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/eth/address.h"
#include "chain/eth/jsonrpc.h"
#include "chain/tron/address.h"
#include "devnode.h"
#include "hd.h"
#include "journal/status.h"
#include "ledger/mysql_ledger.h"
#include "server.h"
#include "server/service.h"
#include "signer.h"
#include "support/anvil.h"
#include "support/dev_tron_node.h"
#include "support/fake_sealwright.h"
#include "support/mysql_env.h"
#include "support/stack.h"
#include "tracking/setup.h"
#include "tracking/status.h"
#include "transfer/node_set.h"
#include "transfer/pipeline.h"
#include "transfer/sealwright.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::service::TransferRequest;
using ::service::TransferResponse;
using Json = nlohmann::ordered_json;

constexpr const char* kPhrase = "test test test test test test test test test test test junk";
constexpr int kKeys = 4;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class TrackingE2e : public testsupport::MysqlTest {
 protected:
  void SetUp() override {
    testsupport::MysqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto env = testsupport::anvilEnvironment();
    if (!env || env->bin.empty()) {
      if (testsupport::allowSkip()) GTEST_SKIP() << "CORVANE_ANVIL_BIN is not set";
      FAIL() << "CORVANE_ANVIL_BIN is not set: run the e2e tests through scripts/test";
    }
    ASSERT_TRUE(anvil_.start(env->bin));
    ASSERT_TRUE(testsupport::anvilMine(anvil_.http(), 1));  // a height of 0 never selects a node

    auto signer = devsigner::Signer::open(dir_.path() + "/keystore.json");
    ASSERT_TRUE(signer) << signer.error().message();
    signer_ = std::move(*signer);
    ASSERT_TRUE(signer_->importMnemonic("dev", kPhrase, kKeys));
    for (int i = 0; i < kKeys; ++i) {
      ::service::GetAddressRequest req;
      req.set_name("dev");
      req.set_network("eth");
      req.set_index(i);
      ethFrom_.push_back(signer_->GetAddress(req).address());
      req.set_network("tron");
      tronFrom_.push_back(signer_->GetAddress(req).address());
    }
    signerServer_ = std::make_unique<devsigner::DevSignerServer>(signer_);
    ASSERT_TRUE(signerServer_->start("127.0.0.1:0"));

    auto node = testsupport::startFundedDevNode(tronFrom_, 1'000'000'000, 300);
    ASSERT_TRUE(node) << node.error().message();
    tron_ = std::move(*node);

    auto mysqlLedger = ledger::openLedger(setting());
    ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
    mysqlLedger_ = *mysqlLedger;
  }

  void TearDown() override {
    stopCorvane();
    if (signerServer_) signerServer_->stop();
    testsupport::MysqlTest::TearDown();
  }

  // One Corvane process's worth: its tracking and its service.
  struct Instance {
    tracking::Started tracked;
    std::shared_ptr<server::Corvane> corvane;
  };

  // The service over the configured keys and `mysqlLedger`'s pool, wired as start-up wires it.
  Instance makeInstance(conf::Conf c, const std::string& sealwrightAddr,
                        const std::shared_ptr<ledger::MysqlLedger>& mysqlLedger) {
    Instance out;
    c.Mysql = setting();
    c.SealwrightAddr = sealwrightAddr.empty() ? signerServer_->address() : sealwrightAddr;
    c.EthRpcAddrs = {anvil_.http()};
    c.TronRpcAddrs = {tron_->address()};
    auto nodes = transfer::openNodeSet(c.EthRpcAddrs, c.TronRpcAddrs);
    EXPECT_TRUE(nodes) << nodes.error().message();
    auto sealwright = transfer::newSealwrightClient(c.SealwrightAddr);
    EXPECT_TRUE(sealwright) << sealwright.error().message();
    if (!nodes || !sealwright) return out;
    auto started = tracking::start(c, mysqlLedger, *nodes, *sealwright);
    EXPECT_TRUE(started) << started.error().message();
    if (!started) return out;
    out.tracked = std::move(*started);
    auto pipeline = std::make_shared<const transfer::Pipeline>(
        transfer::chainsOver(*nodes, 1, out.tracked.extras), *sealwright, mysqlLedger);
    out.corvane = std::make_shared<server::Corvane>(
        [pipeline](const Context& ctx, const transfer::CheckedTransfer& t) {
          return pipeline->transfer(ctx, t);
        });
    return out;
  }

  void startCorvane(conf::Conf c, const std::string& sealwrightAddr = "") {
    stopCorvane();
    main_ = makeInstance(std::move(c), sealwrightAddr, mysqlLedger_);
    ASSERT_TRUE(main_.corvane);
    tracked_ = &main_.tracked;
    corvane_ = main_.corvane;
  }

  void stopCorvane() {
    main_ = Instance{};
    corvane_.reset();
  }

  TransferResponse transfer(const std::string& network, int from, const std::string& amount,
                            const std::string& id, server::Corvane* through = nullptr) {
    TransferRequest req;
    req.set_id(id);
    req.set_network(network);
    req.set_coin(network == "eth" ? "eth" : "trx");
    req.set_from(network == "eth" ? ethFrom_[from] : tronFrom_[from]);
    req.set_to(network == "eth" ? ethFrom_[kKeys - 1] : tronFrom_[kKeys - 1]);
    req.set_amount(amount);
    return (through ? through : corvane_.get())
        ->transfer(Context::withTimeout(Context::background(), 60s), req);
  }

  // `n` Ethereum transfers from sender 0 at once; the answers in the order sent.
  // With `second`, every other call goes through it.
  std::vector<TransferResponse> burst(int n, const std::string& tag,
                                      server::Corvane* second = nullptr) {
    std::vector<std::future<TransferResponse>> calls;
    for (int i = 0; i < n; ++i) {
      server::Corvane* through = second != nullptr && i % 2 == 1 ? second : nullptr;
      calls.push_back(std::async(std::launch::async, [this, i, tag, through] {
        return transfer("eth", 0, std::to_string(1000 + i), tag + std::to_string(i), through);
      }));
    }
    std::vector<TransferResponse> out;
    for (auto& c : calls) out.push_back(c.get());
    return out;
  }

  // Transfers from one sender at once: all "200", mined, on as many different nonces
  // with none skipped (from 0 for a fresh account), each with its ledger row.
  void checkBurst(const std::vector<TransferResponse>& answers) {
    std::set<std::uint64_t> nonces;
    for (const auto& a : answers) {
      ASSERT_EQ(a.code(), "200") << a.msg();
      auto receipt = testsupport::ethGetTransactionReceipt(anvil_.http(), a.txhash());
      ASSERT_TRUE(receipt && receipt->is_object()) << a.txhash();
      EXPECT_EQ((*receipt)["status"], "0x1");
      nonces.insert(nonceOf(a.txhash()));
    }
    ASSERT_EQ(nonces.size(), answers.size());
    EXPECT_EQ(*nonces.begin(), 0u);
    EXPECT_EQ(*nonces.rbegin(), answers.size() - 1);
    EXPECT_EQ(rows("SELECT id FROM corvane_transaction").size(), answers.size());
  }

  Result<Json> rpc(const std::string& method, Json params = Json::array()) {
    return testsupport::anvilCall(anvil_.http(), method, std::move(params));
  }

  std::uint64_t nonceOf(const std::string& txHash) {
    auto tx = rpc("eth_getTransactionByHash", Json::array({txHash}));
    EXPECT_TRUE(tx && tx->is_object()) << txHash;
    if (!tx || !tx->is_object()) return ~0ull;
    auto n = eth::readUint64(eth::Json::parse((*tx)["nonce"].dump()));
    return n ? *n : ~0ull;
  }

  // The tracking row of `hash` (any of its hashes): state, confirmations, mined hash,
  // bumps; empty when there is none yet.
  std::vector<testsupport::SqlRow> trackedRow(const std::string& hash) {
    return rows(
        "SELECT t.state, t.confirmations, t.mined_hash, t.bumps, t.origin_hash FROM "
        "corvane_tracked t JOIN corvane_tracked_hash h ON h.tracked_id = t.id WHERE h.tx_hash = "
        "'" +
        hash + "'");
  }

  // Waits (boundedly) until the tracker has `hash` in `state`; what it last saw.
  std::string waitForState(const std::string& hash, const std::string& state,
                           const std::function<void()>& eachTry = {},
                           std::chrono::seconds bound = 60s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    std::string seen;
    while (std::chrono::steady_clock::now() < end) {
      if (eachTry) eachTry();
      auto r = trackedRow(hash);
      seen = r.empty() ? "(untracked)" : r[0].at(0).value_or("");
      if (seen == state) return seen;
      std::this_thread::sleep_for(200ms);
    }
    return seen;
  }

  // Blocks with room for one transfer, mined by hand, then one transfer from sender 3:
  // while compete() has another sender with a higher fee take each block, it stays
  // pending.
  TransferResponse sendAndHold(const std::string& id) {
    EXPECT_TRUE(rpc("evm_setAutomine", Json::array({false})));
    EXPECT_TRUE(rpc("evm_setBlockGasLimit", Json::array({"0x5208"})));
    return transfer("eth", 3, "1000", id);
  }

  void compete() {
    const std::string competitor = lower(ethFrom_[2]);
    Json tx = {{"from", competitor},
               {"to", competitor},
               {"value", "0x1"},
               {"gas", "0x5208"},
               {"maxFeePerGas", "0x2540be400"},           // 10 gwei
               {"maxPriorityFeePerGas", "0x12a05f200"}};  // 5 gwei
    (void)rpc("eth_sendTransaction", Json::array({tx}));
    (void)rpc("evm_mine");
  }

  // Competes block after block (at most a minute) until the tracking row of `hash`
  // satisfies `done`; the row last read.
  std::vector<testsupport::SqlRow> competeUntil(
      const std::string& hash, const std::function<bool(const testsupport::SqlRow&)>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::vector<testsupport::SqlRow> row;
    while (std::chrono::steady_clock::now() < end) {
      compete();
      row = trackedRow(hash);
      if (!row.empty() && done(row[0])) break;
      std::this_thread::sleep_for(300ms);
    }
    return row;
  }

  testsupport::TempDir dir_;
  testsupport::AnvilProcess anvil_;
  std::shared_ptr<devsigner::Signer> signer_;
  std::unique_ptr<devsigner::DevSignerServer> signerServer_;
  std::unique_ptr<tron::devnode::DevNode> tron_;
  std::shared_ptr<ledger::MysqlLedger> mysqlLedger_;
  Instance main_;
  tracking::Started* tracked_ = &main_.tracked;
  std::shared_ptr<server::Corvane> corvane_;
  std::vector<std::string> ethFrom_, tronFrom_;
};

conf::Conf managed(bool tracking = false) {
  conf::Conf c;
  c.ManagedNonces = true;
  c.Tracking.Enabled = tracking;
  c.Tracking.Every = 1;
  c.Tracking.EthConfirmations = 3;
  c.Tracking.TronConfirmations = 5;
  return c;
}

TEST_F(TrackingE2e, ABurstFromOneSenderGetsConsecutiveNoncesAndIsMined) {
  startCorvane(managed());
  auto answers = burst(20, "burst-");
  checkBurst(answers);
  EXPECT_EQ(rows("SELECT nonce FROM corvane_nonce WHERE live = 1").size(), 20u);
}

TEST_F(TrackingE2e, TwoProcessesOnOneDatabaseNeverShareANonce) {
  startCorvane(managed());
  auto otherLedger = ledger::openLedger(setting());
  ASSERT_TRUE(otherLedger) << otherLedger.error().message();
  Instance other = makeInstance(managed(), "", *otherLedger);
  ASSERT_TRUE(other.corvane);
  auto answers = burst(20, "two-", other.corvane.get());
  checkBurst(answers);
}

TEST_F(TrackingE2e, WithoutManagedNoncesTransfersBuiltTogetherCollide) {
  // Every Sign waits until all of the burst have been built: they all read the same
  // pending count, as transfers in flight at once do.
  constexpr int kBurst = 5;
  testsupport::FakeSealwright front;
  ASSERT_TRUE(front.start());
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto signer = signer_;
  front.onGetIndex([signer](grpc::ServerContext*, const ::service::GetIndexRequest& req,
                            ::service::KeyResponse* resp) {
    *resp = signer->GetIndex(req);
    return grpc::Status::OK;
  });
  front.onSign([&, signer](grpc::ServerContext*, const ::service::SignRequest& req,
                           ::service::SignResponse* resp) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return arrived >= kBurst; });
    *resp = signer->Sign(req);
    return grpc::Status::OK;
  });
  startCorvane(conf::Conf{}, front.address());
  auto answers = burst(kBurst, "plain-");
  int ok = 0, collided = 0;
  for (const auto& a : answers) {
    if (a.code() == "200") ++ok;
    if (a.code() == "1100") ++collided;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(collided, kBurst - 1);
  // No tracking table exists: with neither key set nothing was created.
  EXPECT_TRUE(rows("SHOW TABLES LIKE 'corvane_nonce%'").empty());
  front.stop();
}

TEST_F(TrackingE2e, ARefusedSubmissionLeavesNoGap) {
  startCorvane(managed());
  ASSERT_EQ(transfer("eth", 1, "1000", "gap-0").code(), "200");
  // Enough for the value, not for the gas: the estimate passes, the node refuses.
  const auto sender = *eth::parseAddress(ethFrom_[1]);
  auto balance = testsupport::ethGetBalance(anvil_.http(), sender);
  ASSERT_TRUE(balance);
  ASSERT_TRUE(testsupport::anvilSetBalance(anvil_.http(), sender, BigInt(5000)));
  auto refused = transfer("eth", 1, "4000", "gap-1");
  EXPECT_EQ(refused.code(), "1100") << refused.msg();
  ASSERT_TRUE(testsupport::anvilSetBalance(anvil_.http(), sender, *balance));
  // The refused transfer's nonce is the next one's: nothing waits behind a gap.
  auto next = transfer("eth", 1, "1000", "gap-2");
  ASSERT_EQ(next.code(), "200") << next.msg();
  EXPECT_EQ(nonceOf(next.txhash()), 1u);
  auto receipt = testsupport::ethGetTransactionReceipt(anvil_.http(), next.txhash());
  ASSERT_TRUE(receipt && receipt->is_object());
}

TEST_F(TrackingE2e, ReceiptsAndConfirmationsOnBothChains) {
  startCorvane(managed(true));
  auto eth = transfer("eth", 2, "1000", "conf-eth");
  ASSERT_EQ(eth.code(), "200") << eth.msg();
  auto tron = transfer("tron", 0, "1000", "conf-tron");
  ASSERT_EQ(tron.code(), "200") << tron.msg();

  EXPECT_EQ(waitForState(eth.txhash(), "mined"), "mined");
  EXPECT_EQ(trackedRow(eth.txhash())[0].at(2).value_or(""), eth.txhash());
  // Mined blocks add confirmations up to the depth of 3.
  EXPECT_EQ(waitForState(eth.txhash(), "confirmed",
                         [this] { (void)testsupport::anvilMine(anvil_.http(), 1); }),
            "confirmed");
  EXPECT_GE(std::stoull(trackedRow(eth.txhash())[0].at(1).value_or("0")), 3u);
  // The status call shows it, as start-up wires it beside the ledger's answer.
  ::service::GetTransferRequest byHash;
  byHash.set_txhash(eth.txhash());
  journal::MysqlLedgerRows ledgerRows(
      std::shared_ptr<ledger::ConnectionPool>(mysqlLedger_, &mysqlLedger_->pool()), mysqlLedger_);
  auto status = journal::lookupTransfer(nullptr, ledgerRows, byHash);
  ASSERT_TRUE(tracked_->store);
  tracking::addTracking(*tracked_->store, status);
  ASSERT_EQ(status.code(), "200") << status.msg();
  ASSERT_TRUE(status.has_tracking());
  EXPECT_EQ(status.tracking().state(), "confirmed");
  EXPECT_EQ(status.tracking().outcome(), "success");
  EXPECT_GE(status.tracking().confirmations(), 3u);
  EXPECT_EQ(status.tracking().gasused(), 21000u);
  EXPECT_EQ(status.tracking().minedhash(), eth.txhash());

  // TRON: in the block after the head, confirmed 5 blocks on.
  tron_->chain().produceBlock();
  EXPECT_EQ(waitForState(tron.txhash(), "mined"), "mined");
  tron_->chain().setHeight(tron_->chain().height() + 5);
  EXPECT_EQ(waitForState(tron.txhash(), "confirmed"), "confirmed");
}

TEST_F(TrackingE2e, AStuckTransferIsBumpedAndMinedUnderItsReplacement) {
  conf::Conf c = managed(true);
  c.Tracking.BumpAfterBlocks = 2;
  startCorvane(c);
  auto sent = sendAndHold("stuck-0");
  ASSERT_EQ(sent.code(), "200") << sent.msg();
  // Blocks go by, each taken by the competitor, until the tracker replaces the transfer.
  auto row = competeUntil(
      sent.txhash(), [](const testsupport::SqlRow& r) { return r.at(3).value_or("0") != "0"; });
  ASSERT_FALSE(row.empty());
  ASSERT_EQ(row[0].at(3).value_or("0"), "1") << "no fee bump";
  auto hashes = rows(
      "SELECT h.tx_hash FROM corvane_tracked_hash h JOIN corvane_tracked t ON "
      "t.id = h.tracked_id WHERE t.origin_hash = '" +
      sent.txhash() + "' ORDER BY h.id");
  ASSERT_EQ(hashes.size(), 2u);
  const std::string replacement = hashes[1].at(0).value_or("");
  EXPECT_NE(replacement, sent.txhash());

  // The competitor stops: the next block takes the replacement.
  EXPECT_EQ(waitForState(sent.txhash(), "confirmed", [this] { (void)rpc("evm_mine"); }),
            "confirmed");
  EXPECT_EQ(trackedRow(sent.txhash())[0].at(2).value_or(""), replacement);
  auto receipt = testsupport::ethGetTransactionReceipt(anvil_.http(), replacement);
  ASSERT_TRUE(receipt && receipt->is_object());
  EXPECT_EQ((*receipt)["status"], "0x1");
  // One ledger row per hash that reached the chain, both under the transfer's id.
  auto ledger = rows("SELECT tx_id, tx_hash FROM corvane_transaction ORDER BY id");
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].at(1).value_or(""), sent.txhash());
  EXPECT_EQ(ledger[1].at(0).value_or(""), "stuck-0");
  EXPECT_EQ(ledger[1].at(1).value_or(""), replacement);
}

TEST_F(TrackingE2e, TheFeeCapCeilingStopsTheBumpingAndMarksTheTransferStuck) {
  conf::Conf c = managed(true);
  c.Tracking.BumpAfterBlocks = 1;
  c.Tracking.MaxFeeCapGwei = 1;  // below any replacement of the transfer's own fees
  startCorvane(c);
  auto sent = sendAndHold("ceiling-0");
  ASSERT_EQ(sent.code(), "200") << sent.msg();
  auto row = competeUntil(
      sent.txhash(), [](const testsupport::SqlRow& r) { return r.at(0).value_or("") == "stuck"; });
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(row[0].at(0).value_or(""), "stuck");
  EXPECT_EQ(row[0].at(3).value_or(""), "0");
  // Nothing was signed again or sent: one hash, one ledger row.
  EXPECT_EQ(rows("SELECT id FROM corvane_tracked_hash").size(), 1u);
  EXPECT_EQ(rows("SELECT id FROM corvane_transaction").size(), 1u);
}

}  // namespace
}  // namespace corvane
