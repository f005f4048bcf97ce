// Two Corvane processes (the built binary) on a three-node MariaDB Galera cluster, written
// through HAProxy as its one writer, with the transfer journal, managed nonces and
// receipt tracking on: anvil from the environment that scripts/test sets, the
// development TRON node and the development signer in-process. Transfers from a few
// senders on both chains go round-robin through the replicas, some ids again through the
// other one, while the cluster's writer is stopped or a replica is killed; afterwards
// every id was sent once and recorded once.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/eth/address.h"
#include "chain/eth/jsonrpc.h"
#include "chain/tron/address.h"
#include "common/hash.h"
#include "corvane.grpc.pb.h"
#include "devnode.h"
#include "server.h"
#include "signer.h"
#include "support/anvil.h"
#include "support/fake_eth_node.h"
#include "support/mysql_env.h"
#include "support/stack.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::service::TransferRequest;
using ::service::TransferResponse;

constexpr const char* kPhrase = "test test test test test test test test test test test junk";
// Senders of this test's own: past the keys anvil funds (which the other tests use), so
// that their nonces move only by this test's transfers.
constexpr int kFirstKey = 40;
constexpr int kSenders = 3;
constexpr std::int64_t kTrxStart = 100'000'000'000;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A recipient no other transfer pays: its balance afterwards is what reached it.
std::string freshRecipient(const std::string& network) {
  static std::atomic<unsigned> n{0};
  const Hash32 h =
      keccak256("replica/" + std::to_string(::getpid()) + "/" + std::to_string(n++) + "/" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  eth::Address a{};
  std::memcpy(a.data(), h.data() + 12, 20);
  if (network == "eth") return eth::checksumText(a);
  Bytes a21{tron::kAddressPrefix};
  a21.insert(a21.end(), a.begin(), a.end());
  return tron::addressText(a21);
}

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

// What became of one id.
struct Outcome {
  std::string network, from, to, amount;
  std::string hash;                // of the first "200"
  std::vector<std::string> codes;  // every answer, in order ("grpc N" for a failed call)
  bool done = false;
  // Final without a "200": the journal's answer that a transaction a killed replica had
  // signed never reached its chain (another transfer of the sender took its nonce first).
  bool unsent = false;
  bool agreed = true;  // every "200" for the id carried the same hash
};

class ReplicaGalera : public ::testing::Test {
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
    auto admin = testsupport::MysqlAdmin::connect(galera_.login);
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = std::move(*admin);
    db_ = testsupport::freshDatabaseName();
    ASSERT_TRUE(admin_->exec("CREATE DATABASE `" + db_ + "`"));
    ASSERT_TRUE(admin_->exec("GRANT ALL PRIVILEGES ON `" + db_ + "`.* TO " +
                             admin_->literal(galera_.login.user) + "@'%'"));
    ASSERT_TRUE(admin_->exec("USE `" + db_ + "`"));

    auto anvil = testsupport::anvilEnvironment();
    if (!anvil) {
      if (testsupport::allowSkip()) GTEST_SKIP() << anvil.error().message();
      FAIL() << anvil.error().message() << " (scripts/test starts anvil)";
    }
    anvilUrl_ = anvil->http;
    ASSERT_TRUE(testsupport::anvilMine(anvilUrl_, 1));  // a height of 0 never selects a node

    auto signer = devsigner::Signer::open(dir_.path() + "/keystore.json");
    ASSERT_TRUE(signer) << signer.error().message();
    signer_ = std::move(*signer);
    ASSERT_TRUE(signer_->importMnemonic("dev", kPhrase, kFirstKey + kSenders));
    for (int i = kFirstKey; i < kFirstKey + kSenders; ++i) {
      ::service::GetAddressRequest req;
      req.set_name("dev");
      req.set_index(i);
      req.set_network("eth");
      ethFrom_.push_back(signer_->GetAddress(req).address());
      req.set_network("tron");
      tronFrom_.push_back(signer_->GetAddress(req).address());
      auto a = eth::parseAddress(ethFrom_.back());
      ASSERT_TRUE(a);
      ASSERT_TRUE(testsupport::anvilSetBalance(anvilUrl_, *a, BigInt("1000000000000000000000")));
      nonceBefore_[ethFrom_.back()] = ethNonce(ethFrom_.back());
    }
    signerServer_ = std::make_unique<devsigner::DevSignerServer>(signer_);
    ASSERT_TRUE(signerServer_->start("127.0.0.1:0"));

    tron::devnode::NodeOptions o;
    o.listen = "127.0.0.1:0";
    o.blockInterval = 0ms;
    o.chain.startHeight = 200;
    for (const auto& t : tronFrom_) o.chain.genesis.trx[*tron::decodeAddress(t)] = kTrxStart;
    auto node = tron::devnode::DevNode::start(std::move(o));
    ASSERT_TRUE(node) << node.error().message();
    tron_ = std::move(*node);
  }

  void TearDown() override {
    replicas_.clear();
    if (signerServer_) signerServer_->stop();
    // A node a test stopped is started again, so that the next test finds three.
    if (!galera_.peer.empty()) {
      for (int n = 1; n <= 3; ++n) {
        if (stoppedNodes_.count(n) != 0) (void)peer("start-node", n);
      }
    }
    if (admin_ && !db_.empty()) (void)admin_->exec("DROP DATABASE IF EXISTS `" + db_ + "`");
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

  struct Replica {
    std::unique_ptr<testsupport::ChildProcess> child;
    std::string listen;
    std::unique_ptr<::service::Corvane::Stub> stub;
  };

  // The corvane binary on the cluster through HAProxy; serving once this returns.
  void startReplica(const std::string& name, const std::string& ethAddr = "") {
    const std::string config = dir_.path() + "/" + name + ".yaml";
    {
      std::ofstream out(config);
      out << "mysql:\n  user: '" << galera_.login.user << "'\n  password: '"
          << galera_.login.password << "'\n  host: '" << galera_.login.host << "'\n  db: '" << db_
          << "'\n"
          << "sealwrightaddr: '" << signerServer_->address() << "'\n"
          << "ethrpcaddrs:\n  - '" << (ethAddr.empty() ? anvilUrl_ : ethAddr) << "'\n"
          << "tronrpcaddrs:\n  - '" << tron_->address() << "'\n"
          << "drainseconds: 10\n"
          // An entry another replica is still working on is left alone: a transfer takes
          // far less than this, a writer's failover stall included.
          << "journal:\n  enabled: true\n  recoverevery: 1\n  recoverafter: 10\n"
          << "managednonces: true\n"
          << "tracking:\n  enabled: true\n";
    }
    auto r = std::make_unique<Replica>();
    r->listen = "127.0.0.1:" + std::to_string(testsupport::freePort());
    auto child = testsupport::ChildProcess::start(
        {testsupport::builtBinary("src/corvane"), "run", "--listen", r->listen, "--config", config},
        dir_.path() + "/" + name + ".log");
    ASSERT_TRUE(child) << child.error().message();
    r->child = std::move(*child);
    auto line = r->child->waitForOutput("grpc server Listing on: " + r->listen, 60s);
    ASSERT_TRUE(line) << line.error().message();
    ASSERT_TRUE(testsupport::waitForPort(r->listen, 30s));
    r->stub = ::service::Corvane::NewStub(
        grpc::CreateChannel(r->listen, grpc::InsecureChannelCredentials()));
    replicas_.push_back(std::move(r));
  }

  // One Transfer through replica `which`; the code, or "grpc N" when the call failed.
  std::string call(std::size_t which, const TransferRequest& req, TransferResponse& resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    ++inFlight_[which];
    grpc::Status st = replicas_[which]->stub->Transfer(&ctx, req, &resp);
    --inFlight_[which];
    if (!st.ok()) return "grpc " + std::to_string(st.error_code());
    return resp.code();
  }

  TransferRequest request(int index) {
    const bool eth = index % 2 == 0;
    const int sender = (index / 2) % kSenders;
    TransferRequest req;
    req.set_id(db_ + "-" + std::to_string(index));
    req.set_network(eth ? "eth" : "tron");
    req.set_coin(eth ? "eth" : "trx");
    req.set_from(eth ? ethFrom_[sender] : tronFrom_[sender]);
    req.set_to(freshRecipient(req.network()));
    req.set_amount(eth ? std::to_string(1'000'000'000'000'000 + index)
                       : std::to_string(1'000'000 + index));
    return req;
  }

  // Transfers from `kWorkers` threads, from index `first` on. Transfers go first to
  // the replicas in turn; a call that fails, or is answered anything but "200", is sent again
  // with the same id through the other replica (bounded); every third "200" is asked
  // again through the other replica. Without `during`, `count` transfers. With it, the
  // load is paced and `during` runs on a thread of its own once `after` transfers have
  // finished; the load goes on until `during` has returned and `kAfter` more transfers
  // were started. The index after the last transfer.
  int load(int first, int count, const std::function<void()>& during = {}, int after = 0) {
    constexpr int kWorkers = 4;
    constexpr int kAfter = 8;
    constexpr int kMost = 200;
    std::atomic<int> next{first}, finished{0}, limit{first + (during ? kMost : count)};
    std::atomic<bool> sideDone{false};
    std::thread side;
    std::mutex sideMu;
    auto maybeStartSide = [&] {
      std::lock_guard<std::mutex> l(sideMu);
      if (during && !side.joinable() && finished.load() >= after) {
        side = std::thread([&] {
          during();
          int end = next.load() + kAfter;
          limit = std::min(limit.load(), end);
          sideDone = true;
        });
      }
    };
    maybeStartSide();
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < limit.load(); i = next++) {
          runOne(i);
          ++finished;
          maybeStartSide();
          if (during) std::this_thread::sleep_for(50ms);
        }
      });
    }
    const auto started = std::chrono::steady_clock::now();
    for (auto& t : workers) t.join();
    if (side.joinable()) side.join();
    summary(finished.load(), std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(!during || sideDone.load()) << "the load ended before the fault was over";
    return std::min(next.load(), limit.load());
  }

  // One line of figures for the log: how many transfers, how long, what the callers saw.
  void summary(int transfers, std::chrono::steady_clock::duration took) {
    std::lock_guard<std::mutex> l(mu_);
    std::map<std::string, int> codes;
    for (const auto& [id, o] : outcomes_) {
      for (const auto& c : o.codes) ++codes[c];
    }
    const double seconds = std::chrono::duration<double>(took).count();
    std::cout << "replica load: " << transfers << " transfers in " << seconds << " s ("
              << (seconds > 0 ? transfers / seconds : 0) << "/s), answers so far:";
    for (const auto& [c, n] : codes) std::cout << " " << c << " x" << n;
    std::cout << std::endl;
  }

  void runOne(int index) {
    TransferRequest req;
    {
      std::lock_guard<std::mutex> l(mu_);
      req = request(index);
    }
    Outcome o{req.network(), req.from(), req.to(), req.amount()};
    // Both chains through both replicas: 0, 1, 1, 0, 0, 1, ...
    std::size_t which = static_cast<std::size_t>(index + index / 2) % 2;
    const auto end = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < end) {
      if (!replicaUp(which)) which = 1 - which;
      TransferResponse resp;
      const std::string code = call(which, req, resp);
      o.codes.push_back(code);
      if (code == "1100" &&
          resp.msg().find("the signed transaction did not reach the chain") != std::string::npos) {
        o.unsent = true;
        break;
      }
      if (code == "200") {
        if (o.hash.empty()) o.hash = resp.txhash();
        o.agreed = o.agreed && resp.txhash() == o.hash;
        if (o.done || index % 3 != 0) {
          o.done = true;
          break;
        }
        o.done = true;  // asked once more through the other replica
      } else {
        std::this_thread::sleep_for(300ms);
      }
      which = 1 - which;
    }
    std::lock_guard<std::mutex> l(mu_);
    outcomes_[req.id()] = o;
  }

  bool replicaUp(std::size_t which) {
    std::lock_guard<std::mutex> l(mu_);
    return which < replicas_.size() && !killed_.count(which);
  }

  std::uint64_t ethNonce(const std::string& address) {
    auto r = testsupport::anvilCall(anvilUrl_, "eth_getTransactionCount",
                                    nlohmann::ordered_json::array({lower(address), "latest"}));
    EXPECT_TRUE(r) << r.error().message();
    auto n = r ? eth::readUint64(*r) : Result<std::uint64_t>(fail("no answer"));
    return n ? *n : 0;
  }

  // The rows of `sql` in this test's database, as admin. A session HAProxy cut (its node
  // went down or came back) is opened again once.
  std::vector<testsupport::SqlRow> rows(const std::string& sql) {
    std::lock_guard<std::mutex> l(adminMu_);
    auto r = admin_->rows(sql);
    if (!r) {
      auto again = testsupport::MysqlAdmin::connect(galera_.login, db_);
      EXPECT_TRUE(again) << again.error().message();
      if (again) {
        admin_ = std::move(*again);
        r = admin_->rows(sql);
      }
    }
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<testsupport::SqlRow>{};
  }

  std::string logs() {
    std::string out;
    for (std::size_t i = 0; i < replicas_.size(); ++i) {
      out += "--- replica " + std::to_string(i) + "\n" + replicas_[i]->child->output();
    }
    return out;
  }

  // Every id got "200" and one hash; one journal row and one ledger row per hash; the
  // chains saw each transfer once (each recipient holds exactly its amount, each
  // Ethereum sender's nonce moved by its transfers, no nonce twice), everything mined.
  void verify() {
    ASSERT_FALSE(outcomes_.empty());
    // The journal has no open entry left (recovery resolved what a killed replica left),
    // and none that succeeded without its ledger row: a row whose insert failed while the
    // writer node went away is written by recovery once the entry has been quiet.
    EXPECT_TRUE(eventually([&] {
      return rows(
                 "SELECT COUNT(*) FROM corvane_transfer_journal WHERE state IN "
                 "('claimed','signed') OR (state = 'succeeded' AND ledger_written = 0)")[0][0] ==
             std::optional<std::string>("0");
    })) << logs();
    std::map<std::string, std::set<std::uint64_t>> nonces;
    std::map<std::string, int> perSender;
    std::size_t answered = 0, tronIds = 0;
    for (const auto& [id, o] : outcomes_) {
      SCOPED_TRACE(id);
      std::string codes;
      for (const auto& c : o.codes) codes += c + " ";
      if (o.unsent) {
        ASSERT_TRUE(unsentAllowed_) << codes;
        checkUnsent(id, o);
        continue;
      }
      ++answered;
      tronIds += o.network == "tron" ? 1 : 0;
      ASSERT_TRUE(o.done) << codes << "\n" << logs();
      EXPECT_TRUE(o.agreed) << codes;
      auto journal = rows(
          "SELECT state, tx_hash, ledger_written FROM corvane_transfer_journal "
          "WHERE transfer_id = " +
          admin_->literal(id));
      ASSERT_EQ(journal.size(), 1u);
      EXPECT_EQ(*journal[0][0], "succeeded");
      EXPECT_EQ(*journal[0][1], o.hash);
      EXPECT_EQ(*journal[0][2], "1");
      auto ledger =
          rows("SELECT tx_id FROM corvane_transaction WHERE tx_hash = " + admin_->literal(o.hash));
      ASSERT_EQ(ledger.size(), 1u);
      EXPECT_EQ(*ledger[0][0], id);
      if (o.network == "eth") {
        auto receipt = testsupport::waitForReceipt(anvilUrl_, o.hash, 30s);
        ASSERT_TRUE(receipt) << receipt.error().message();
        auto tx = testsupport::anvilCall(anvilUrl_, "eth_getTransactionByHash",
                                         nlohmann::ordered_json::array({o.hash}));
        ASSERT_TRUE(tx) << tx.error().message();
        auto nonce = eth::readUint64((*tx)["nonce"]);
        ASSERT_TRUE(nonce);
        EXPECT_TRUE(nonces[lower(o.from)].insert(*nonce).second) << "nonce " << *nonce;
        ++perSender[o.from];
        auto to = eth::parseAddress(o.to);
        auto balance = testsupport::ethGetBalance(anvilUrl_, *to);
        ASSERT_TRUE(balance) << balance.error().message();
        EXPECT_EQ(*balance, BigInt(o.amount));
      } else {
        auto balance = tron_->chain().trxBalance(o.to);
        ASSERT_TRUE(balance) << balance.error().message();
        EXPECT_EQ(BigInt(*balance), BigInt(o.amount));
      }
    }
    // Nothing recorded that no caller asked for, and nothing sent beyond the answers.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM corvane_transaction")[0][0],
              std::optional<std::string>(std::to_string(answered)));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM corvane_transfer_journal")[0][0],
              std::optional<std::string>(std::to_string(outcomes_.size())));
    for (const auto& [from, n] : perSender) {
      EXPECT_EQ(ethNonce(from), nonceBefore_[from] + static_cast<std::uint64_t>(n)) << from;
    }
    EXPECT_EQ(tron_->chain().applied().size(), tronIds);
  }

  // An id answered as never having reached its chain: its entry says so, it has no ledger
  // row, the chain has no transaction under its hash and its recipient got nothing.
  void checkUnsent(const std::string& id, const Outcome& o) {
    auto journal = rows(
        "SELECT state, tx_hash, answer_code FROM corvane_transfer_journal "
        "WHERE transfer_id = " +
        admin_->literal(id));
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(*journal[0][0], "failed");
    EXPECT_EQ(*journal[0][2], "1100");
    ASSERT_TRUE(journal[0][1].has_value());
    EXPECT_TRUE(
        rows("SELECT id FROM corvane_transaction WHERE tx_id = " + admin_->literal(id)).empty());
    ASSERT_EQ(o.network, "eth");
    auto tx = testsupport::anvilCall(anvilUrl_, "eth_getTransactionByHash",
                                     nlohmann::ordered_json::array({*journal[0][1]}));
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_TRUE(tx->is_null()) << tx->dump();
    auto balance = testsupport::ethGetBalance(anvilUrl_, *eth::parseAddress(o.to));
    ASSERT_TRUE(balance) << balance.error().message();
    EXPECT_EQ(*balance, BigInt(0));
  }

  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds bound = 60s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return pred();
  }

  testsupport::TempDir dir_;
  GaleraEnv galera_;
  std::unique_ptr<testsupport::MysqlAdmin> admin_;
  std::string db_;
  std::string anvilUrl_;
  std::shared_ptr<devsigner::Signer> signer_;
  std::unique_ptr<devsigner::DevSignerServer> signerServer_;
  std::unique_ptr<tron::devnode::DevNode> tron_;
  std::vector<std::string> ethFrom_, tronFrom_;
  std::map<std::string, std::uint64_t> nonceBefore_;
  std::set<int> stoppedNodes_;
  bool unsentAllowed_ = false;
  std::mutex mu_, adminMu_;
  std::set<std::size_t> killed_;
  std::map<std::string, Outcome> outcomes_;
  std::atomic<int> inFlight_[2] = {0, 0};
  std::vector<std::unique_ptr<Replica>> replicas_;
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

TEST_F(ReplicaGalera, AKilledReplicasOpenTransfersAreResolvedByTheSurvivor) {
  // Replica b reaches anvil through a node that, once asked to, holds every submission:
  // b is killed with transfers signed and recorded in the journal but not yet broadcast.
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};
  const std::string anvil = anvilUrl_;
  testsupport::FakeEthNode front(
      testsupport::FakeEthNode::Kind::Http,
      testsupport::relayTo(anvil, [&hold, &held](const testsupport::FakeEthNode::Json& req) {
        if (req.value("method", "") != "eth_sendRawTransaction" || !hold) return false;
        ++held;
        return true;
      }));
  startReplica("a");
  startReplica("b", front.address());
  const int sent = load(
      0, 0,
      [&] {
        hold = true;
        EXPECT_TRUE(eventually([&] { return held.load() >= 1; }, 30s));
        {
          std::lock_guard<std::mutex> l(mu_);
          killed_.insert(1);
        }
        ::kill(replicas_[1]->child->pid(), SIGKILL);
        (void)replicas_[1]->child->stop();
      },
      6);
  EXPECT_GE(held.load(), 1);
  EXPECT_EQ(outcomes_.size(), static_cast<std::size_t>(sent));
  // What b signed and recorded is broadcast again by the survivor: mined, or refused when
  // a later transfer of the sender got the same nonce meanwhile (b's nonce allocation
  // ended with its connection), and then answered as never sent.
  unsentAllowed_ = true;
  verify();
  const std::string survivor = replicas_[0]->child->output();
  EXPECT_NE(survivor.find("journal entry resolved"), std::string::npos) << survivor;
  auto rebroadcast = rows("SELECT COUNT(*) FROM corvane_transfer_journal WHERE attempts > 0");
  ASSERT_EQ(rebroadcast.size(), 1u);
  EXPECT_NE(rebroadcast[0][0], std::optional<std::string>("0"));
}

}  // namespace
}  // namespace corvane
