#pragma once
// Two or more Corvane processes (the built binary) on one database, with the transfer
// journal, managed nonces and receipt tracking on: anvil from the environment that
// scripts/test sets, the development TRON node and the development signer in-process.
// Transfers from a few senders of the test's own go through the replicas; afterwards
// verify() checks every id was sent once and recorded once.
//
// A fixture derives from ReplicaTest, makes its database and calls setUpPeers().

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
#include "support/dev_tron_node.h"
#include "support/fake_eth_node.h"
#include "support/mysql_env.h"
#include "support/stack.h"
#include "support/test_keys.h"
#include "support/wait.h"

namespace corvane::replicas {

using namespace std::chrono_literals;
using ::service::TransferRequest;
using ::service::TransferResponse;

inline constexpr const char* kPhrase =
    "test test test test test test test test test test test junk";
inline constexpr int kSenders = 3;
inline constexpr std::int64_t kTrxStart = 100'000'000'000;

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A recipient no other transfer pays: its balance afterwards is what reached it.
inline std::string freshRecipient(const std::string& network) {
  const std::string seed = testsupport::uniqueSeed("replica");
  return network == "eth" ? eth::checksumText(testsupport::ethAddressFromSeed(seed))
                          : testsupport::tronAddressFromSeed(seed);
}

// What became of one id.
struct Outcome {
  std::string network, from, to, amount;
  std::string hash;                // of the first "200"
  std::vector<std::string> codes;  // every answer, in order ("grpc N" for a failed call)
  bool done = false;
  bool agreed = true;  // every "200" for the id carried the same hash
};

// Whether `pred` holds within `bound`, asking every 200 ms.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 60s) {
  return testsupport::eventually(pred, bound, 200ms);
}

// An Ethereum node in front of anvil that, while hold() is on, never answers (nor passes
// on) eth_sendRawTransaction: a replica reaching anvil through it is left with transfers
// signed and written ahead, but not broadcast.
class HoldingFront {
 public:
  explicit HoldingFront(const std::string& anvilUrl)
      : node_(testsupport::FakeEthNode::Kind::Http,
              testsupport::relayTo(anvilUrl, [this](const testsupport::FakeEthNode::Json& req) {
                if (req.value("method", "") != "eth_sendRawTransaction" || !hold_) return false;
                ++held_;
                return true;
              })) {}
  std::string address() const { return node_.address(); }
  void hold(bool on) { hold_ = on; }
  int held() const { return held_.load(); }

 private:
  std::atomic<bool> hold_{false};
  std::atomic<int> held_{0};
  testsupport::FakeEthNode node_;
};

class ReplicaTest : public ::testing::Test {
 protected:
  void TearDown() override {
    replicas_.clear();
    if (signerServer_) signerServer_->stop();
    if (admin_ && !db_.empty()) (void)admin_->exec("DROP DATABASE IF EXISTS `" + db_ + "`");
  }

  // A fresh database through `login` that the ordinary user may use.
  void makeDatabase(const testsupport::MysqlEnv& login) {
    login_ = login;
    auto admin = testsupport::MysqlAdmin::connect(login_);
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = std::move(*admin);
    db_ = testsupport::freshDatabaseName();
    ASSERT_TRUE(admin_->exec("CREATE DATABASE `" + db_ + "`"));
    ASSERT_TRUE(admin_->exec("GRANT ALL PRIVILEGES ON `" + db_ + "`.* TO " +
                             admin_->literal(login_.user) + "@'%'"));
    ASSERT_TRUE(admin_->exec("USE `" + db_ + "`"));
  }

  // anvil, the signer with the senders of mnemonic keys firstKey .. firstKey+kSenders-1
  // (past the keys anvil funds, which the other tests use, so that their nonces move only
  // by this test's transfers), and the TRON node.
  void setUpPeers(int firstKey) {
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
    ASSERT_TRUE(signer_->importMnemonic("dev", kPhrase, firstKey + kSenders));
    for (int i = firstKey; i < firstKey + kSenders; ++i) {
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

    auto node = testsupport::startFundedDevNode(tronFrom_, kTrxStart, 200);
    ASSERT_TRUE(node) << node.error().message();
    tron_ = std::move(*node);
  }

  struct Replica {
    std::unique_ptr<testsupport::ChildProcess> child;
    std::string listen;
    std::unique_ptr<::service::Corvane::Stub> stub;
  };

  // The corvane binary on the test's database; serving once this returns.
  void startReplica(const std::string& name, const std::string& ethAddr = "") {
    const std::string config = dir_.path() + "/" + name + ".yaml";
    {
      std::ofstream out(config);
      out << "mysql:\n  user: '" << login_.user << "'\n  password: '" << login_.password
          << "'\n  host: '" << login_.host << "'\n  db: '" << db_ << "'\n"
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

  // kill -9 of replica `which`: it is out of the rotation from now on.
  void killReplica(std::size_t which) {
    {
      std::lock_guard<std::mutex> l(mu_);
      killed_.insert(which);
    }
    ::kill(replicas_[which]->child->pid(), SIGKILL);
    (void)replicas_[which]->child->stop();
  }

  // One Transfer through replica `which`; the code, or "grpc N" when the call failed.
  std::string call(std::size_t which, const TransferRequest& req, TransferResponse& resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    grpc::Status st = replicas_[which]->stub->Transfer(&ctx, req, &resp);
    if (!st.ok()) return "grpc " + std::to_string(st.error_code());
    return resp.code();
  }

  // Transfer `index`: even indexes on Ethereum, odd on TRON, the senders in turn.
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

  // The rows of `sql` in this test's database, as admin. A session the server cut (a
  // Galera node went down or came back behind HAProxy) is opened again once.
  std::vector<testsupport::SqlRow> rows(const std::string& sql) {
    std::lock_guard<std::mutex> l(adminMu_);
    auto r = admin_->rows(sql);
    if (!r) {
      auto again = testsupport::MysqlAdmin::connect(login_, db_);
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
    std::size_t tronIds = 0;
    for (const auto& [id, o] : outcomes_) {
      SCOPED_TRACE(id);
      std::string codes;
      for (const auto& c : o.codes) codes += c + " ";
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
              std::optional<std::string>(std::to_string(outcomes_.size())));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM corvane_transfer_journal")[0][0],
              std::optional<std::string>(std::to_string(outcomes_.size())));
    for (const auto& [from, n] : perSender) {
      EXPECT_EQ(ethNonce(from), nonceBefore_[from] + static_cast<std::uint64_t>(n)) << from;
    }
    EXPECT_EQ(tron_->chain().applied().size(), tronIds);
  }

  testsupport::TempDir dir_;
  testsupport::MysqlEnv login_;
  std::unique_ptr<testsupport::MysqlAdmin> admin_;
  std::string db_;
  std::string anvilUrl_;
  std::shared_ptr<devsigner::Signer> signer_;
  std::unique_ptr<devsigner::DevSignerServer> signerServer_;
  std::unique_ptr<tron::devnode::DevNode> tron_;
  std::vector<std::string> ethFrom_, tronFrom_;
  std::map<std::string, std::uint64_t> nonceBefore_;
  std::mutex mu_, adminMu_;
  std::set<std::size_t> killed_;
  std::map<std::string, Outcome> outcomes_;
  std::vector<std::unique_ptr<Replica>> replicas_;
};

}  // namespace corvane::replicas
