// Two Corvane processes (the built binary) on a three-node MariaDB Galera cluster, written
// through HAProxy as its one writer (tests/replica/replicas.h). Transfers from a few
// senders on both chains go round-robin through the replicas, some ids again through the
// other one, while the cluster's writer is stopped or a replica is killed; afterwards
// every id was sent once and recorded once.

#include <optional>

#include "replicas.h"

namespace corvane::replicas {
namespace {

// Senders of this test's own: past the keys anvil funds (which the other tests use).
constexpr int kFirstKey = 40;

// The cluster as scripts/test exports it (tests/support/peers/galera.sh).
struct GaleraEnv {
  testsupport::MysqlEnv login;  // through HAProxy
  std::vector<std::string> nodes;
  std::string peer, dir;
};

std::optional<GaleraEnv> galeraEnv() {
  using testsupport::envOr;
  GaleraEnv g;
  g.login.host = envOr("CORVANE_TEST_GALERA_HOST");
  if (g.login.host.empty()) return std::nullopt;
  g.login.user = envOr("CORVANE_TEST_GALERA_USER");
  g.login.password = envOr("CORVANE_TEST_GALERA_PASSWORD");
  g.login.db = envOr("CORVANE_TEST_GALERA_DB");
  g.login.rootUser = envOr("CORVANE_TEST_GALERA_ROOT_USER");
  g.login.rootPassword = envOr("CORVANE_TEST_GALERA_ROOT_PASSWORD");
  std::string nodes = envOr("CORVANE_TEST_GALERA_NODES");
  for (std::size_t at = 0; at < nodes.size();) {
    auto comma = nodes.find(',', at);
    if (comma == std::string::npos) comma = nodes.size();
    g.nodes.push_back(nodes.substr(at, comma - at));
    at = comma + 1;
  }
  g.peer = envOr("CORVANE_TEST_GALERA_PEER");
  g.dir = envOr("CORVANE_TEST_GALERA_DIR");
  return g;
}

class ReplicaGalera : public ReplicaTest {
 protected:
  void SetUp() override {
    auto env = galeraEnv();
    if (!env) {
      if (testsupport::allowSkip()) GTEST_SKIP() << "CORVANE_TEST_GALERA_HOST is not set";
      FAIL() << "CORVANE_TEST_GALERA_HOST is not set: run the Galera tests through "
                "scripts/test, which starts the cluster (tests/support/peers/galera.sh)";
    }
    galera_ = *env;
    ASSERT_EQ(peer("wait"), 0) << "the Galera cluster did not come up:\n" << peerOutput();
    makeDatabase(galera_.login);
    if (HasFatalFailure()) return;
    setUpPeers(kFirstKey);
  }

  void TearDown() override {
    ReplicaTest::TearDown();
    // A node a test stopped is started again, so that the next test finds three.
    if (!galera_.peer.empty()) {
      for (int n = 1; n <= 3; ++n) {
        if (stoppedNodes_.count(n) != 0) (void)peer("start-node", n);
      }
    }
  }

  // galera.sh CMD DIR [N]; its exit status.
  int peer(const std::string& cmd, int node = 0) {
    std::string line = "'" + galera_.peer + "' " + cmd + " '" + galera_.dir + "'";
    if (node != 0) line += " " + std::to_string(node);
    line += " >>'" + dir_.path() + "/peer.out' 2>&1";
    const int st = std::system(line.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // What galera.sh said (its reasons and the log tails it shows on failure).
  std::string peerOutput() const {
    std::ifstream in(dir_.path() + "/peer.out");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  GaleraEnv galera_;
  std::set<int> stoppedNodes_;
};

TEST_F(ReplicaGalera, RoundRobinWithRetriesSendsEachIdOnceAndRecordsItOnce) {
  startReplica("a");
  startReplica("b");
  EXPECT_EQ(load(0, 30), 30);
  EXPECT_EQ(outcomes_.size(), 30u);
  verify();
}

TEST_F(ReplicaGalera, StoppingTheWriterNodeLosesNothingAndTheNodeRejoins) {
  startReplica("a");
  startReplica("b");
  const int sent = load(
      0, 0,
      [&] {
        stoppedNodes_.insert(1);
        EXPECT_EQ(peer("stop-node", 1), 0) << "node 1 did not stop";
      },
      6);
  EXPECT_EQ(outcomes_.size(), static_cast<std::size_t>(sent));
  verify();

  // Node 1 comes back, catches up and takes the writes again (HAProxy cuts the sessions
  // on the backup): the replicas go on through it.
  ASSERT_EQ(peer("start-node", 1), 0) << "node 1 did not rejoin";
  stoppedNodes_.erase(1);
  {
    testsupport::MysqlEnv direct = galera_.login;
    direct.host = galera_.nodes.at(0);
    auto n1 = testsupport::MysqlAdmin::connect(direct, db_);
    ASSERT_TRUE(n1) << n1.error().message();
    auto size = (*n1)->rows("SHOW STATUS LIKE 'wsrep_cluster_size'");
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size->at(0)[1], "3");
    auto count = (*n1)->rows("SELECT COUNT(*) FROM corvane_transfer_journal");
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count->at(0)[0], std::to_string(sent));
  }
  EXPECT_EQ(load(sent, 10), sent + 10);
  verify();
}

TEST_F(ReplicaGalera, AKilledReplicasOpenTransfersAreCompletedByTheSurvivor) {
  // Replica b reaches anvil through a node that, once asked to, holds every submission:
  // b is killed with transfers signed and recorded in the journal but not yet broadcast.
  HoldingFront front(anvilUrl_);
  startReplica("a");
  startReplica("b", front.address());
  const int sent = load(
      0, 0,
      [&] {
        front.hold(true);
        EXPECT_TRUE(eventually([&] { return front.held() >= 1; }, 30s));
        killReplica(1);
      },
      6);
  EXPECT_GE(front.held(), 1);
  EXPECT_EQ(outcomes_.size(), static_cast<std::size_t>(sent));
  // What b signed and recorded kept its nonce while the survivor went on with the same
  // senders' later transfers; the survivor's recovery broadcast it, and every id ended
  // "200", mined on its own nonce.
  verify();
  const std::string survivor = replicas_[0]->child->output();
  EXPECT_NE(survivor.find("journal entry resolved"), std::string::npos) << survivor;
  auto rebroadcast = rows("SELECT COUNT(*) FROM corvane_transfer_journal WHERE attempts > 0");
  ASSERT_EQ(rebroadcast.size(), 1u);
  EXPECT_NE(rebroadcast[0][0], std::optional<std::string>("0"));
}

}  // namespace
}  // namespace corvane::replicas
