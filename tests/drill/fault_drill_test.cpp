// Fault drills: Corvane under a steady load of concurrent transfers on both chains while
// one of its peers fails. Every drill works on peers of its own (a MariaDB server from
// the project's peer script, anvil processes, a development TRON node, the development
// signer, Corvane's service in this process), so the shared peers other tests use are
// never touched. Each drill prints one line of figures:
//   drill <name>: sent=N ok=N other={code:count,...} rows=N warn=N eth_txs=N tron_txs=N ...

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chain/eth/address.h"
#include "chain/tron/address.h"
#include "common/hash.h"
#include "conf/conf.h"
#include "corvane.grpc.pb.h"
#include "devnode.h"
#include "ledger/mysql_ledger.h"
#include "log/log.h"
#include "server/service.h"
#include "signer.h"
#include "support/anvil.h"
#include "support/dev_tron_node.h"
#include "support/fake_sealwright.h"
#include "support/mysql_env.h"
#include "support/stack.h"
#include "support/test_keys.h"
#include "transfer/node_set.h"
#include "transfer/pipeline.h"
#include "transfer/sealwright.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::service::TransferRequest;
using ::service::TransferResponse;
using testsupport::FakeSealwright;

constexpr const char* kPhrase = "test test test test test test test test test test test junk";
constexpr const char* kMnemonicName = "drill";
// One sender per caller in flight and chain, so that no two calls race for a nonce.
constexpr int kSenders = 64;
const BigInt kWeiStart("1000000000000000000000");  // 1000 ether per sender
constexpr std::int64_t kSunStart = 100000000000;   // per TRON sender

std::string peerScript(const std::string& name) {
  return (std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "support" / "peers" / name)
      .string();
}

// Runs `command`, returning its standard output; fails on a non-zero exit.
Result<std::string> runCommand(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return fail("cannot run " + command);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) return fail(command + " exited with " + std::to_string(status));
  return out;
}

// "export NAME=VALUE" lines (the peer scripts quote with printf %q; their values are
// plain words).
std::map<std::string, std::string> readExports(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("export ")) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  return out;
}

// Whether `pid` still runs (a zombie whose parent has not reaped it does not).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'Z';
}

// A MariaDB server of the drill's own, started by the project's peer script, that the
// drill can stop and start again on the same port and data.
class PrivateMariadb {
 public:
  ~PrivateMariadb() {
    if (!dir_.empty())
      (void)runCommand("bash '" + peerScript("mariadb.sh") + "' stop '" + dir_ + "' >/dev/null");
    restarted_.reset();
  }
  Status start(const std::string& dir) {
    dir_ = dir;
    auto out = runCommand("bash '" + peerScript("mariadb.sh") + "' start '" + dir + "'");
    if (!out) return out.error();
    auto e = readExports(*out);
    env = testsupport::MysqlEnv{
        e["CORVANE_TEST_MYSQL_HOST"],      e["CORVANE_TEST_MYSQL_USER"],
        e["CORVANE_TEST_MYSQL_PASSWORD"],  e["CORVANE_TEST_MYSQL_DB"],
        e["CORVANE_TEST_MYSQL_ROOT_USER"], e["CORVANE_TEST_MYSQL_ROOT_PASSWORD"]};
    if (env.host.empty()) return fail("mariadb.sh printed no address");
    return {};
  }
  // Ends the server process (SIGTERM, as an operator's stop does) and waits for it.
  Status stop() {
    pid_t pid = serverPid();
    if (pid <= 0) return fail("no mariadbd pid");
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    argv_.clear();
    for (std::size_t start = 0; start < all.size();) {
      auto end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      argv_.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    if (argv_.empty()) return fail("cannot read mariadbd's command line");
    if (restarted_) {
      restarted_->stop(30s);
      restarted_.reset();
    } else {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 300 && alive(pid); ++i) std::this_thread::sleep_for(100ms);
      if (alive(pid)) return fail("mariadbd did not stop");
    }
    return {};
  }
  // Starts it again as it ran before stop() and waits until it takes logins.
  Status restart() {
    auto child = testsupport::ChildProcess::start(argv_, dir_ + "/mariadb/restart.log");
    if (!child) return child.error();
    restarted_ = std::move(*child);
    const auto end = Clock::now() + 60s;
    while (Clock::now() < end) {
      if (testsupport::MysqlAdmin::connect(env)) return {};
      std::this_thread::sleep_for(100ms);
    }
    return fail("mariadbd did not come back");
  }
  testsupport::MysqlEnv env;

 private:
  pid_t serverPid() const {
    std::ifstream in(dir_ + "/mariadb/mariadb.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  std::string dir_;
  std::vector<std::string> argv_;
  std::unique_ptr<testsupport::ChildProcess> restarted_;
};

// The codes Corvane's pipeline answered with, whether or not the caller was still there
// to read them.
class Answers {
 public:
  void add(const transfer::Outcome& o) {
    std::lock_guard lock(mu_);
    ++codes_[o ? "200" : o.error().code()];
  }
  std::map<std::string, int> take() {
    std::lock_guard lock(mu_);
    return std::exchange(codes_, {});
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> codes_;
};

// Corvane's service on a loopback port, as the process builds it.
struct Service {
  std::shared_ptr<Answers> answers = std::make_shared<Answers>();
  std::shared_ptr<server::Corvane> corvane;
  std::unique_ptr<grpc::Service> registered;
  std::unique_ptr<grpc::Server> server;
  std::string address;
  ~Service() {
    if (server) server->Shutdown(std::chrono::system_clock::now() + 10s);
    server.reset();
    registered.reset();
    corvane.reset();  // joins the node monitor
  }
};

// What this process holds: threads, sockets and resident memory. TCP sockets are also
// counted by the port of their far end, so that connections to one peer can be told
// apart from the rest.
struct Usage {
  int threads = 0;
  int sockets = 0;
  long rssKb = 0;
  std::map<int, int> byPeerPort;
  int to(int port) const {
    auto it = byPeerPort.find(port);
    return it == byPeerPort.end() ? 0 : it->second;
  }
  // The sockets that are not connections to one of `ports`.
  int besides(std::initializer_list<int> ports) const {
    int n = sockets;
    for (int p : ports) n -= to(p);
    return n;
  }
};

// Socket inode -> far end's port, for this network namespace's TCP sockets.
std::map<std::string, int> tcpPeers() {
  std::map<std::string, int> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode)) {
        continue;
      }
      auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      out["socket:[" + inode + "]"] = std::stoi(remote.substr(colon + 1), nullptr, 16);
    }
  }
  return out;
}

Usage usageNow() {
  Usage u;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++u.threads;
  }
  const auto peers = tcpPeers();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || !target.string().starts_with("socket:")) continue;
    ++u.sockets;
    if (auto it = peers.find(target.string()); it != peers.end() && it->second != 0) {
      ++u.byPeerPort[it->second];
    }
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rssKb = std::stol(line.substr(6));
  }
  return u;
}

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// The idle connections Corvane keeps per peer at most: libcurl handles per Ethereum HTTP
// client and MySQL connections of the ledger's pool. Connections a busy moment opened
// stay (for a minute) up to these caps; past them, they would be a leak.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
constexpr int kEthIdleCap = 256;
constexpr int kMysqlIdleCap = 256;
// Connections a pool may keep beyond a moment of quiet after a burst of more calls at
// once than before it (answers released together when a peer comes back). A connection
// left behind per call would show as dozens: every load here sends far more.
constexpr int kPoolSlack = 8;

struct Outcome {
  std::string id, network, from, code, msg, txhash;
  grpc::StatusCode status = grpc::StatusCode::OK;
};

struct LoadOptions {
  std::string tag;
  int total = 200;
  int inFlight = 16;
  std::chrono::milliseconds deadline = 30s;
  // Cancel each call after a random delay below this (zero: never).
  std::chrono::milliseconds cancelWithin{0};
  // Only this network ("" alternates eth and tron).
  std::string network;
  // When set, callers take no new transfer once it turns true (`total` stays the bound).
  const std::atomic<bool>* until = nullptr;
};

// The tallies of one load, as the drills print them.
struct Tally {
  int sent = 0, ok = 0;
  std::map<std::string, int> other;  // answer code, or "rpc:<status>" for a failed call
};
Tally tally(const std::vector<Outcome>& outcomes) {
  Tally t;
  for (const auto& o : outcomes) {
    ++t.sent;
    if (o.status != grpc::StatusCode::OK) {
      ++t.other["rpc:" + std::to_string(static_cast<int>(o.status))];
    } else if (o.code == "200") {
      ++t.ok;
    } else {
      ++t.other[o.code];
    }
  }
  return t;
}
std::string otherText(const Tally& t) {
  std::string s = "{";
  for (const auto& [code, n] : t.other) {
    if (s.size() > 1) s += ",";
    s += code + ":" + std::to_string(n);
  }
  return s + "}";
}

class Drill : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* anvilBin = std::getenv("CORVANE_ANVIL_BIN");
    if (anvilBin == nullptr || *anvilBin == '\0') {
      if (testsupport::allowSkip()) GTEST_SKIP() << "CORVANE_ANVIL_BIN is not set";
      FAIL() << "CORVANE_ANVIL_BIN is not set: run the drills through scripts/test";
    }
    anvilBin_ = anvilBin;
    ASSERT_TRUE(mariadb_.start(dir_.path()));

    auto signer = devsigner::Signer::open(dir_.path() + "/keystore.json");
    ASSERT_TRUE(signer) << signer.error().message();
    signer_ = std::move(*signer);
    ASSERT_TRUE(signer_->importMnemonic(kMnemonicName, kPhrase, kSenders));
    for (int i = 0; i < kSenders; ++i) {
      ethFrom_.push_back(addressOf("eth", i));
      tronFrom_.push_back(addressOf("tron", i));
    }
    anvilA_ = startAnvil();
    ASSERT_NE(anvilA_, nullptr);

    auto node = testsupport::startFundedDevNode(tronFrom_, kSunStart, 1000);
    ASSERT_TRUE(node) << node.error().message();
    tron_ = std::move(*node);

    // Sealwright: a front the drills can stop, slow or restart, answering with the signer.
    auto signerRef = signer_;
    fake_.onGetIndex([signerRef](grpc::ServerContext*, const ::service::GetIndexRequest& req,
                                 ::service::KeyResponse* resp) {
      *resp = signerRef->GetIndex(req);
      return grpc::Status::OK;
    });
    signNormally();
    ASSERT_TRUE(fake_.start());

    auto mysqlLedger = ledger::openLedger(mariadb_.env.setting(mariadb_.env.db));
    ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
    mysqlLedger_ = *mysqlLedger;
    capture_.emplace();
  }

  void TearDown() override {
    // What logs stops before the capture goes.
    service_.reset();
    fake_.stop();
    capture_.reset();
  }

  void signNormally() {
    auto signerRef = signer_;
    fake_.onSign([signerRef](grpc::ServerContext*, const ::service::SignRequest& req,
                             ::service::SignResponse* resp) {
      *resp = signerRef->Sign(req);
      return grpc::Status::OK;
    });
  }

  std::string addressOf(const std::string& network, int index) {
    ::service::GetAddressRequest req;
    req.set_name(kMnemonicName);
    req.set_network(network);
    req.set_index(index);
    auto r = signer_->GetAddress(req);
    EXPECT_EQ(r.code(), "200") << r.msg();
    return r.address();
  }

  // An anvil of the drill's own with every sender funded.
  std::unique_ptr<testsupport::AnvilProcess> startAnvil() {
    auto a = std::make_unique<testsupport::AnvilProcess>();
    auto st = a->start(anvilBin_);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return nullptr;
    // A node at height 0 is never chosen.
    EXPECT_TRUE(testsupport::anvilMine(a->http(), 1));
    for (const auto& from : ethFrom_) {
      EXPECT_TRUE(testsupport::anvilSetBalance(a->http(), *eth::parseAddress(from), kWeiStart));
    }
    return a;
  }

  void startCorvane(std::vector<std::string> ethAddrs, std::chrono::milliseconds period = 60s) {
    service_.reset();
    conf::Conf& c = conf::conf();
    c.Mysql = mariadb_.env.setting(mariadb_.env.db);
    c.SealwrightAddr = fake_.address();
    c.EthRpcAddrs = std::move(ethAddrs);
    c.TronRpcAddrs = {tron_->address()};
    transfer::NodeOptions options;
    options.period = period;
    auto nodes = transfer::openNodeSet(c.EthRpcAddrs, c.TronRpcAddrs, options);
    ASSERT_TRUE(nodes) << nodes.error().message();
    auto sealwright = transfer::newSealwrightClient(c.SealwrightAddr);
    ASSERT_TRUE(sealwright) << sealwright.error().message();
    auto pipeline = std::make_shared<const transfer::Pipeline>(transfer::chainsOver(*nodes),
                                                               *sealwright, mysqlLedger_);
    auto s = std::make_unique<Service>();
    s->corvane = std::make_shared<server::Corvane>(
        [pipeline, answers = s->answers](const Context& ctx, const transfer::CheckedTransfer& t) {
          auto outcome = pipeline->transfer(ctx, t);
          answers->add(outcome);
          return outcome;
        });
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    s->registered = server::registerCorvane(builder, s->corvane.get());
    s->server = builder.BuildAndStart();
    ASSERT_NE(s->server, nullptr);
    s->address = "127.0.0.1:" + std::to_string(port);
    stub_ = ::service::Corvane::NewStub(
        grpc::CreateChannel(s->address, grpc::InsecureChannelCredentials()));
    service_ = std::move(s);
  }

  std::string recipient(const std::string& network, int i) {
    const std::string seed =
        "drill recipient " + std::to_string(::getpid()) + "/" + std::to_string(i) + "/" + network;
    return network == "eth" ? eth::checksumText(testsupport::ethAddressFromSeed(seed))
                            : testsupport::tronAddressFromSeed(seed);
  }

  Outcome call(const TransferRequest& req, std::chrono::milliseconds deadline,
               std::chrono::milliseconds cancelAfter = 0ms) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    std::thread canceller;
    if (cancelAfter > 0ms) {
      canceller = std::thread([&ctx, cancelAfter] {
        std::this_thread::sleep_for(cancelAfter);
        ctx.TryCancel();
      });
    }
    TransferResponse resp;
    grpc::Status st = stub_->Transfer(&ctx, req, &resp);
    if (canceller.joinable()) canceller.join();
    Outcome o{req.id(),   req.network(), req.from(),     resp.code(),
              resp.msg(), resp.txhash(), st.error_code()};
    return o;
  }

  TransferRequest request(const std::string& tag, int i, const std::string& network, int sender) {
    TransferRequest req;
    req.set_id("drill-" + tag + "-" + std::to_string(i));
    req.set_network(network);
    req.set_coin(network == "eth" ? "eth" : "trx");
    req.set_from(network == "eth" ? ethFrom_[sender] : tronFrom_[sender]);
    req.set_to(recipient(network, i));
    req.set_amount("1000");
    return req;
  }

  // `total` transfers with `inFlight` callers; caller w always sends from sender w.
  std::vector<Outcome> load(const LoadOptions& o) {
    EXPECT_LE(o.inFlight, kSenders);
    std::vector<Outcome> out(o.total);
    std::atomic<int> next{0}, taken{0};
    std::vector<std::thread> callers;
    for (int w = 0; w < o.inFlight; ++w) {
      callers.emplace_back([&, w] {
        std::mt19937 rng(static_cast<unsigned>(w * 7919 + o.total));
        for (int i; (o.until == nullptr || !*o.until) && (i = next++) < o.total;) {
          ++taken;
          const std::string network = o.network.empty() ? (i % 2 == 0 ? "eth" : "tron") : o.network;
          auto cancelAfter = o.cancelWithin > 0ms
                                 ? std::chrono::milliseconds(rng() % o.cancelWithin.count())
                                 : 0ms;
          out[i] = call(request(o.tag, i, network, w), o.deadline, cancelAfter);
          done_++;
        }
      });
    }
    for (auto& c : callers) c.join();
    out.resize(std::min(o.total, taken.load()));
    return out;
  }

  // Until `n` transfers of the running load have ended (bounded: a stuck load still ends
  // the drill, which then fails on its figures).
  void waitForDone(int n) {
    const auto end = Clock::now() + 60s;
    while (done_ < n && Clock::now() < end) std::this_thread::sleep_for(5ms);
  }

  // Tries one transfer on `network` until it succeeds, at most `bound`; the time it took.
  std::optional<std::chrono::milliseconds> waitForSuccess(const std::string& network,
                                                          std::chrono::seconds bound) {
    const auto start = Clock::now();
    for (int i = 0; Clock::now() - start < bound; ++i) {
      auto o = call(request("probe-" + network, probes_++, network, 0), 10s);
      if (o.status == grpc::StatusCode::OK && o.code == "200") {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  std::vector<testsupport::SqlRow> ledgerRows() {
    auto admin = testsupport::MysqlAdmin::connect(mariadb_.env, mariadb_.env.db);
    EXPECT_TRUE(admin) << admin.error().message();
    if (!admin) return {};
    auto rows = (*admin)->rows(
        "SELECT tx_id, network, coin, `from`, `to`, amount, tx_hash FROM corvane_transaction");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<testsupport::SqlRow>{};
  }

  // Transactions the senders have in blocks of an Ethereum node (their nonces). Under a
  // fast load anvil accepts transactions quicker than it mines them, so this waits (at
  // most 30 s) until every transaction it accepted is in a block. Without `settle`, what
  // it has accepted so far, mined or not.
  std::uint64_t ethTxCount(const std::string& http, bool settle = true) {
    auto count = [&](const char* block) {
      std::uint64_t n = 0;
      for (const auto& from : ethFrom_) {
        auto r = testsupport::anvilCall(http, "eth_getTransactionCount",
                                        nlohmann::ordered_json::array({from, block}));
        if (r && r->is_string()) n += std::stoull(r->get<std::string>(), nullptr, 16);
      }
      return n;
    };
    if (!settle) return count("pending");
    const auto end = Clock::now() + 30s;
    std::uint64_t mined = count("latest");
    while (mined != count("pending") && Clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      mined = count("latest");
    }
    // On a machine too busy for anvil to mine it all in time, what it accepted still
    // counts: each is a transaction the node took.
    return count("pending");
  }
  std::set<std::string> tronTxids() {
    std::set<std::string> out;
    // In the form Corvane answers and records them ("0x" and lower-case hex).
    for (const auto& a : tron_->chain().applied()) out.insert("0x" + hexEncode(a.txid));
    return out;
  }
  bool ethHasTx(const std::string& http, const std::string& hash) {
    auto r = testsupport::ethGetTransactionReceipt(http, hash);
    return r && !r->is_null();
  }

  // None once the capture is gone.
  std::vector<log::Entry> warnEntries() {
    if (!capture_) return {};
    return capture_->withMessage("save transaction to mysql failed");
  }

  void print(const std::string& name, const Tally& t, std::size_t rows, std::size_t warns,
             std::uint64_t ethTxs, std::size_t tronTxs, const std::string& extra = "") {
    std::printf(
        "drill %s: sent=%d ok=%d other=%s rows=%zu warn=%zu eth_txs=%llu tron_txs=%zu%s%s\n",
        name.c_str(), t.sent, t.ok, otherText(t).c_str(), rows, warns,
        static_cast<unsigned long long>(ethTxs), tronTxs, extra.empty() ? "" : " ", extra.c_str());
    std::fflush(stdout);
  }

  // No thread or connection left behind between two moments of quiet: gRPC's own pools
  // let a few threads come and go, the per-peer pools stay within their caps, and
  // nothing else (gRPC channels, listeners) grows at all. A leak per call would show as
  // dozens. `before` follows a warm-up with more transfers at once than the load after
  // it, so the per-peer pools already hold most of what that load needs; a burst of
  // answers released together may add up to kPoolSlack more.
  void expectNothingLeft(const Usage& before, const Usage& after) {
    const int eth = portOf(anvilA_->http()), db = portOf(mariadb_.env.host);
    EXPECT_LE(after.threads, before.threads + 6);
    EXPECT_LE(after.to(eth), std::min(before.to(eth) + kPoolSlack, kEthIdleCap));
    EXPECT_LE(after.to(db), std::min(before.to(db) + kPoolSlack, kMysqlIdleCap));
    EXPECT_LE(after.besides({eth, db}), before.besides({eth, db}) + 2);
  }
  std::string usageText(const Usage& before, const Usage& after) {
    const int eth = portOf(anvilA_->http()), db = portOf(mariadb_.env.host);
    auto pair = [](int a, int b) { return std::to_string(a) + "->" + std::to_string(b); };
    return "threads=" + pair(before.threads, after.threads) +
           " sockets=" + pair(before.sockets, after.sockets) +
           " to_eth=" + pair(before.to(eth), after.to(eth)) +
           " to_db=" + pair(before.to(db), after.to(db));
  }

  // First, so that it is the last member to go.
  std::optional<log::Capture> capture_;
  testsupport::TempDir dir_;
  std::string anvilBin_;
  PrivateMariadb mariadb_;
  std::shared_ptr<devsigner::Signer> signer_;
  std::vector<std::string> ethFrom_, tronFrom_;
  std::unique_ptr<testsupport::AnvilProcess> anvilA_;
  std::unique_ptr<tron::devnode::DevNode> tron_;
  FakeSealwright fake_;
  std::shared_ptr<ledger::MysqlLedger> mysqlLedger_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<::service::Corvane::Stub> stub_;
  std::atomic<int> done_{0};
  int probes_ = 0;
};

// Each "200" the callers got, with where it was recorded.
struct Accounted {
  int inRows = 0, inWarn = 0, missing = 0;
};
Accounted account(const std::vector<Outcome>& outcomes,
                  const std::vector<testsupport::SqlRow>& rows,
                  const std::vector<log::Entry>& warns) {
  std::set<std::pair<std::string, std::string>> recorded, logged;
  for (const auto& r : rows) recorded.insert({*r[0], *r[6]});
  for (const auto& w : warns) {
    logged.insert({w.fields.value("id", ""), w.fields.value("txhash", "")});
  }
  Accounted a;
  for (const auto& o : outcomes) {
    if (o.status != grpc::StatusCode::OK || o.code != "200") continue;
    if (recorded.count({o.id, o.txhash})) {
      ++a.inRows;
    } else if (logged.count({o.id, o.txhash})) {
      ++a.inWarn;
    } else {
      ++a.missing;
    }
  }
  return a;
}

TEST_F(Drill, LedgerStopsAndStartsAgain) {
  startCorvane({anvilA_->http()});
  const auto ethBefore = ethTxCount(anvilA_->http());
  // The load runs from before the stop until a while after the restart.
  std::vector<Outcome> outcomes;
  std::atomic<bool> enough{false};
  std::thread loader(
      [&] { outcomes = load({.tag = "db", .total = 5000, .inFlight = 16, .until = &enough}); });
  waitForDone(50);
  const auto stopStart = Clock::now();
  const auto stopped = mariadb_.stop();
  const int stoppedAt = done_;
  const auto stopMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopStart).count();
  std::this_thread::sleep_for(3s);
  const auto restarted = stopped ? mariadb_.restart() : Status(stopped);
  const int restartedAt = done_;
  std::this_thread::sleep_for(1s);
  enough = true;
  loader.join();
  ASSERT_TRUE(stopped) << stopped.error().message();
  ASSERT_TRUE(restarted) << restarted.error().message();

  // After the restart, without restarting Corvane, every insert succeeds again.
  const auto after = load({.tag = "db-after", .total = 32, .inFlight = 16});
  for (const auto& o : after) {
    EXPECT_EQ(o.code, "200") << o.id << ": " << o.msg;
  }
  auto rows = ledgerRows();
  auto warns = warnEntries();
  for (const auto& w : warns) {
    for (const char* f : {"id", "network", "coin", "from", "to", "amount", "txhash", "err"}) {
      EXPECT_TRUE(w.fields.contains(f) && !w.fields[f].get<std::string>().empty())
          << f << " missing in " << w.line;
    }
  }
  auto a = account(outcomes, rows, warns);
  EXPECT_EQ(a.missing, 0);
  auto b = account(after, rows, warns);
  EXPECT_EQ(b.inRows, static_cast<int>(after.size())) << "inserts after the restart";
  const auto t = tally(outcomes);
  const auto ethTxs = ethTxCount(anvilA_->http()) - ethBefore;
  const auto tronTxs = tronTxids().size();
  // Every transaction on a chain came from one "200" of this drill (or the later load).
  EXPECT_EQ(ethTxs + tronTxs, static_cast<std::size_t>(t.ok) + after.size());
  print("ledger-restart", t, rows.size(), warns.size(), ethTxs, tronTxs,
        "stop_ms=" + std::to_string(stopMs) + " stopped_at=" + std::to_string(stoppedAt) +
            " back_at=" + std::to_string(restartedAt) + " ok_in_rows=" + std::to_string(a.inRows) +
            " ok_in_warn=" + std::to_string(a.inWarn) +
            " after_ok=" + std::to_string(tally(after).ok) + "/" + std::to_string(after.size()));
}

TEST_F(Drill, CurrentEthereumNodeKilled) {
  auto anvilB = startAnvil();
  ASSERT_NE(anvilB, nullptr);
  // A is higher, so it is the one chosen first.
  ASSERT_TRUE(testsupport::anvilMine(anvilA_->http(), 20));
  const std::string bHttp = anvilB->http();
  startCorvane({anvilA_->http(), bHttp}, 200ms);
  std::vector<Outcome> outcomes;
  std::thread loader([&] { outcomes = load({.tag = "eth", .total = 200, .inFlight = 16}); });
  waitForDone(60);
  const auto ethOnA = ethTxCount(anvilA_->http(), false);
  anvilA_.reset();  // killed
  const auto killedAt = Clock::now();
  loader.join();
  auto switched = waitForSuccess("eth", 30s);
  ASSERT_TRUE(switched.has_value()) << "no Ethereum transfer succeeded after the kill";
  const auto switchMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt);

  const auto after = load({.tag = "eth-after", .total = 32, .inFlight = 16, .network = "eth"});
  for (const auto& o : after) EXPECT_EQ(o.code, "200") << o.id << ": " << o.msg;

  const auto t = tally(outcomes);
  int ethFailed = 0;
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.status, grpc::StatusCode::OK) << o.id << " ended without an answer";
    if (o.network == "tron") {
      EXPECT_EQ(o.code, "200") << o.id << ": " << o.msg;
    } else if (o.code != "200") {
      ++ethFailed;
      EXPECT_FALSE(o.code.empty()) << o.id;
      EXPECT_FALSE(o.msg.empty()) << o.id;
    }
  }
  auto rows = ledgerRows();
  EXPECT_EQ(account(outcomes, rows, warnEntries()).missing, 0);
  print("eth-node-killed", t, rows.size(), warnEntries().size(), ethOnA + ethTxCount(bHttp),
        tronTxids().size(),
        "eth_failed=" + std::to_string(ethFailed) +
            " switch_ms=" + std::to_string(switchMs.count()) +
            " eth_txs_on_b=" + std::to_string(ethTxCount(bHttp)) +
            " after_ok=" + std::to_string(tally(after).ok) + "/" + std::to_string(after.size()));
}

TEST_F(Drill, SealwrightStopsStartsAndSlows) {
  startCorvane({anvilA_->http()});
  // Warm-up past the load's concurrency, so that the capped pools have grown to their
  // caps before counting.
  for (const auto& o : load({.tag = "sw-warm", .total = 128, .inFlight = 64})) {
    ASSERT_EQ(o.code, "200") << o.msg;
  }
  std::this_thread::sleep_for(1s);
  const Usage before = usageNow();

  fake_.stop();
  const auto down = load({.tag = "sw-down", .total = 48, .inFlight = 16, .deadline = 10s});
  for (const auto& o : down) EXPECT_EQ(o.code, "1103") << o.id << ": " << o.msg;
  ASSERT_TRUE(fake_.start(fake_.address()));
  auto back = waitForSuccess("eth", 30s);
  ASSERT_TRUE(back.has_value()) << "no transfer succeeded after Sealwright came back";
  const auto up = load({.tag = "sw-up", .total = 48, .inFlight = 16});
  for (const auto& o : up) EXPECT_EQ(o.code, "200") << o.id << ": " << o.msg;

  // Slower than the callers wait: the Sign call ends at the caller's deadline, and
  // Corvane answers "1103" for each (the caller, whose deadline passed at the same moment,
  // mostly sees only its own DeadlineExceeded).
  fake_.onSign(fake_.blockSign());
  (void)service_->answers->take();
  const auto slow = load({.tag = "sw-slow", .total = 48, .inFlight = 16, .deadline = 1s});
  int deadlines = 0;
  for (const auto& o : slow) {
    if (o.status == grpc::StatusCode::DEADLINE_EXCEEDED) {
      ++deadlines;
    } else {
      EXPECT_EQ(o.code, "1103") << o.id << ": " << o.msg;
    }
  }
  std::map<std::string, int> slowAnswers;
  for (int i = 0; i < 100 && slowAnswers["1103"] < static_cast<int>(slow.size()); ++i) {
    for (const auto& [code, n] : service_->answers->take()) slowAnswers[code] += n;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(slowAnswers["1103"], static_cast<int>(slow.size())) << "answers while Sign was slow";
  EXPECT_EQ(slowAnswers.size(), 1u);
  signNormally();
  ASSERT_TRUE(waitForSuccess("tron", 30s).has_value());
  const auto later = load({.tag = "sw-later", .total = 48, .inFlight = 16});
  for (const auto& o : later) EXPECT_EQ(o.code, "200") << o.id << ": " << o.msg;
  std::this_thread::sleep_for(2s);
  const Usage after = usageNow();
  // A few threads of gRPC's pools come and go on their own; a leak per failed call
  // would show as dozens.
  expectNothingLeft(before, after);

  std::vector<Outcome> all;
  for (const auto* v : {&down, &up, &slow, &later}) all.insert(all.end(), v->begin(), v->end());
  auto rows = ledgerRows();
  EXPECT_EQ(account(all, rows, warnEntries()).missing, 0);
  print("sealwright", tally(all), rows.size(), warnEntries().size(), ethTxCount(anvilA_->http()),
        tronTxids().size(),
        "down_1103=" + std::to_string(tally(down).other["1103"]) + "/" +
            std::to_string(down.size()) + " back_ms=" + std::to_string(back->count()) +
            " slow_deadline=" + std::to_string(deadlines) +
            " slow_1103=" + std::to_string(tally(slow).other["1103"]) + " slow_answered_1103=" +
            std::to_string(slowAnswers["1103"]) + " " + usageText(before, after));
}

TEST_F(Drill, CallersCancelInBulk) {
  startCorvane({anvilA_->http()});
  // A cancelled caller starts its next call while the server still works on the last, so
  // the server sees more calls at once than there are callers: the warm-up runs at 64 in
  // flight, so that the capped pools have grown to their caps before counting. (Its ids
  // must not start with the cancelled load's prefix "drill-cancel-".)
  for (const auto& o : load({.tag = "warm-cancel", .total = 128, .inFlight = 64})) {
    ASSERT_EQ(o.code, "200") << o.msg;
  }
  std::this_thread::sleep_for(1s);
  const Usage before = usageNow();
  const auto ethBefore = ethTxCount(anvilA_->http());
  const auto tronBefore = tronTxids();
  // Twice the same cancelled load: how many calls the server has at once depends on how
  // long the calls the callers left take, so the first may grow the pools past the
  // warm-up (their idle connections stay for a minute); the second must find them there.
  // A connection or thread left behind per call would show as dozens more.
  auto cancelled = load({.tag = "cancel-a", .total = 200, .inFlight = 16, .cancelWithin = 40ms});
  // Work the callers left keeps going on the server; let it end.
  std::this_thread::sleep_for(3s);
  const Usage mid = usageNow();
  const auto second = load({.tag = "cancel-b", .total = 200, .inFlight = 16, .cancelWithin = 40ms});
  cancelled.insert(cancelled.end(), second.begin(), second.end());
  std::this_thread::sleep_for(3s);
  const Usage after = usageNow();
  const int eth = portOf(anvilA_->http()), db = portOf(mariadb_.env.host);
  // The serving threads are kept between calls too, as many as were busy at once.
  EXPECT_LE(after.threads, mid.threads + 6);
  EXPECT_LE(after.to(eth), std::min(mid.to(eth) + kPoolSlack, kEthIdleCap));
  EXPECT_LE(after.to(db), std::min(mid.to(db) + kPoolSlack, kMysqlIdleCap));
  EXPECT_LE(after.besides({eth, db}), before.besides({eth, db}) + 2);

  // The ledger and the chains agree: each transaction that reached a chain has its row
  // (or its warn entry), and each row's transaction is on its chain.
  auto rows = ledgerRows();
  auto warns = warnEntries();
  std::set<std::string> rowHashes;
  int drillRows = 0;
  for (const auto& r : rows) {
    if (!r[0]->starts_with("drill-cancel-")) continue;
    ++drillRows;
    rowHashes.insert(*r[6]);
    if (*r[1] == "eth") {
      EXPECT_TRUE(ethHasTx(anvilA_->http(), *r[6])) << "row without its transaction: " << *r[6];
    } else {
      EXPECT_TRUE(tronTxids().count(*r[6])) << "row without its transaction: " << *r[6];
    }
  }
  const auto ethTxs = ethTxCount(anvilA_->http()) - ethBefore;
  std::size_t tronTxs = 0;
  for (const auto& id : tronTxids()) {
    if (!tronBefore.count(id)) {
      ++tronTxs;
      EXPECT_TRUE(rowHashes.count(id)) << "transaction without its row: " << id;
    }
  }
  EXPECT_EQ(static_cast<std::size_t>(drillRows) + warns.size(), ethTxs + tronTxs);
  EXPECT_EQ(account(cancelled, rows, warns).missing, 0);
  // And it still serves.
  ASSERT_TRUE(waitForSuccess("eth", 10s).has_value());
  const auto t = tally(cancelled);
  print("callers-cancel", t, drillRows, warns.size(), ethTxs, tronTxs,
        usageText(before, after) + " to_db_after_first=" + std::to_string(mid.to(db)));
}

TEST_F(Drill, ThousandTransfersAtSixtyFourInFlight) {
  startCorvane({anvilA_->http()});
  const auto warm = load({.tag = "big-warm", .total = 64, .inFlight = 64});
  for (const auto& o : warm) ASSERT_EQ(o.code, "200") << o.msg;
  // The capture keeps every entry of every transfer in this process, which would hide
  // what Corvane itself keeps; each transfer's one row stands for its record here.
  ASSERT_TRUE(warnEntries().empty());
  capture_.reset();
  std::this_thread::sleep_for(1s);
  const Usage idle = usageNow();
  const auto ethBefore = ethTxCount(anvilA_->http());
  const auto tronBefore = tronTxids().size();

  std::atomic<bool> running{true};
  long peakKb = idle.rssKb;
  std::thread sampler([&] {
    while (running) {
      peakKb = std::max(peakKb, usageNow().rssKb);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto start = Clock::now();
  const auto outcomes = load({.tag = "big", .total = 1000, .inFlight = 64});
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  running = false;
  sampler.join();
  std::this_thread::sleep_for(2s);
  const Usage after = usageNow();

  const auto t = tally(outcomes);
  EXPECT_EQ(t.ok, 1000) << otherText(t);
  auto rows = ledgerRows();
  std::map<std::string, int> perId;
  for (const auto& r : rows) ++perId[*r[0]];
  for (const auto& o : outcomes) EXPECT_EQ(perId[o.id], 1) << o.id;
  std::set<std::string> hashes;
  for (const auto& o : outcomes) hashes.insert(o.txhash);
  EXPECT_EQ(hashes.size(), outcomes.size());
  const auto ethTxs = ethTxCount(anvilA_->http()) - ethBefore;
  const auto tronTxs = tronTxids().size() - tronBefore;
  EXPECT_EQ(ethTxs + tronTxs, 1000u);
  // Resident memory settles near where it was before the load: the allocator keeps what
  // the burst's calls used (and the development TRON node in this process keeps every
  // transaction it took), a per-transfer leak in the hundreds of KiB would show at once.
  // (Not under AddressSanitizer, whose quarantine holds freed memory on purpose.)
  if (!kAddressSanitizer) {
    EXPECT_LE(after.rssKb, idle.rssKb + 64 * 1024) << "idle " << idle.rssKb << " KiB";
  }
  print("thousand-at-64", t, rows.size() - warm.size(), warnEntries().size(), ethTxs, tronTxs,
        "took_ms=" + std::to_string(tookMs) + " rss_kib=" + std::to_string(idle.rssKb) + "/" +
            std::to_string(peakKb) + "/" + std::to_string(after.rssKb) +
            " threads=" + std::to_string(idle.threads) + "->" + std::to_string(after.threads));
}

}  // namespace
}  // namespace corvane
