// Two Corvane processes (the built binary) on one MariaDB server (tests/replica/replicas.h).
// One of them is killed (kill -9) after it wrote a transfer's signed bytes ahead of the
// broadcast and before the node answered; the sender's next transfer goes through a
// process still running. The killed process's transfer keeps its nonce: recovery
// broadcasts it, both transfers end "200" on consecutive nonces, each mined once with one
// ledger row.

#include "replicas.h"

namespace corvane::replicas {
namespace {

// Senders of this test's own, apart from the Galera test's (the two may run at once on
// the same anvil).
constexpr int kFirstKey = 43;

struct KillCase {
  const char* name;
  // The next transfer goes through the killed process started again (its start-up
  // recovery leaves the entry alone, as it changed moments ago) instead of the survivor.
  bool throughRestarted;
};

class ReplicaKill : public ReplicaTest, public ::testing::WithParamInterface<KillCase> {
 protected:
  void SetUp() override {
    auto env = testsupport::mysqlEnv();
    if (!env) {
      if (testsupport::allowSkip()) GTEST_SKIP() << "CORVANE_TEST_MYSQL_HOST is not set";
      FAIL() << "CORVANE_TEST_MYSQL_HOST is not set: run the e2e tests through scripts/test";
    }
    makeDatabase(*env);
    if (HasFatalFailure()) return;
    setUpPeers(kFirstKey);
  }

  std::vector<testsupport::SqlRow> entry(const std::string& id, const std::string& columns) {
    return rows("SELECT " + columns +
                " FROM corvane_transfer_journal WHERE transfer_id = " + admin_->literal(id));
  }

  // The answer through replica `which`, kept as the id's outcome.
  std::string transfer(std::size_t which, const TransferRequest& req) {
    TransferResponse resp;
    const std::string code = call(which, req, resp);
    Outcome& o = outcomes_[req.id()];
    o.network = req.network();
    o.from = req.from();
    o.to = req.to();
    o.amount = req.amount();
    o.codes.push_back(code + " " + resp.msg());
    if (code == "200") {
      if (o.hash.empty()) o.hash = resp.txhash();
      o.agreed = o.agreed && o.hash == resp.txhash();
      o.done = true;
    }
    return code;
  }
};

TEST_P(ReplicaKill, ASignedTransferOfAKilledProcessKeepsItsNonceAndIsCompleted) {
  HoldingFront front(anvilUrl_);
  startReplica("a");
  startReplica("b", front.address());
  const TransferRequest first = request(0);
  const TransferRequest next = request(2 * kSenders);  // the same sender's next transfer
  ASSERT_EQ(first.from(), next.from());
  const std::uint64_t nonce = nonceBefore_[first.from()];

  front.hold(true);
  std::thread caller([&] {
    TransferResponse resp;
    (void)call(1, first, resp);  // ends when b is killed
  });
  ASSERT_TRUE(eventually([&] { return front.held() >= 1; }, 30s)) << logs();
  auto written = entry(first.id(), "state, nonce");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0][0], std::optional<std::string>("signed"));
  EXPECT_EQ(written[0][1], std::optional<std::string>(std::to_string(nonce)));
  killReplica(1);
  caller.join();
  front.hold(false);

  std::size_t via = 0;
  if (GetParam().throughRestarted) {
    startReplica("b-again", front.address());
    via = 2;
  }
  ASSERT_EQ(transfer(via, next), "200") << logs();
  // Recovery (after the entry's quiet time) broadcasts what b wrote ahead; its id is then
  // answered from the journal.
  ASSERT_TRUE(eventually([&] {
    auto state = entry(first.id(), "state");
    return !state.empty() && state[0][0] != std::optional<std::string>("signed");
  })) << logs();
  EXPECT_EQ(transfer(via, first), "200") << outcomes_[first.id()].codes.back() << "\n" << logs();

  verify();
  auto tx = testsupport::anvilCall(anvilUrl_, "eth_getTransactionByHash",
                                   nlohmann::ordered_json::array({outcomes_[first.id()].hash}));
  ASSERT_TRUE(tx) << tx.error().message();
  auto minedNonce = eth::readUint64((*tx)["nonce"]);
  ASSERT_TRUE(minedNonce) << tx->dump();
  EXPECT_EQ(*minedNonce, nonce);
  EXPECT_EQ(ethNonce(first.from()), nonce + 2);
  // Recovery kept the nonce as a sent transfer's: taken, under its hash.
  auto kept =
      rows("SELECT `live`, `tx_hash` FROM `corvane_nonce` WHERE `sender` = " +
           admin_->literal(lower(first.from())) + " AND `nonce` = " + std::to_string(nonce));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0][0], std::optional<std::string>("1"));
  EXPECT_EQ(kept[0][1], std::optional<std::string>(outcomes_[first.id()].hash));
}

INSTANTIATE_TEST_SUITE_P(Next, ReplicaKill,
                         ::testing::Values(KillCase{"ThroughTheSurvivor", false},
                                           KillCase{"ThroughTheRestartedProcess", true}),
                         [](const ::testing::TestParamInfo<KillCase>& p) { return p.param.name; });

}  // namespace
}  // namespace corvane::replicas
