// The operations surface of the corvane binary against real peers: anvil (from the
// environment scripts/test sets), a MariaDB server of the test's own (so it can be
// stopped), the development signer and the development TRON node as child processes.
// /metrics is read as Prometheus text after real transfers on both chains; /readyz and
// the gRPC health status follow the database, Sealwright and the TRON node going away and
// coming back.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "corvane.grpc.pb.h"
#include "support/health_client.h"
#include "support/http_client.h"
#include "support/mysql_env.h"
#include "support/private_mariadb.h"
#include "support/prom_text.h"
#include "support/stack.h"
#include "support/transfer_request.h"
#include "support/wait.h"

#ifndef CORVANE_SOURCE_DIR
#error "CORVANE_SOURCE_DIR must name the source tree"
#endif

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::eventuallyEquals;
using testsupport::healthCheck;
using testsupport::httpGet;

constexpr const char* kPhrase = "test test test test test test test test test test test junk";
constexpr const char* kTronUsdt = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";
// Keys of the development mnemonic this test sends from and to; other tests on the same
// anvil use the first ones.
constexpr int kEthFrom = 8;
constexpr int kEthTo = 9;

std::string hostPort(const std::string& url) {
  auto start = url.find("://");
  std::string rest = start == std::string::npos ? url : url.substr(start + 3);
  return rest.substr(0, rest.find('/'));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OperationsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* anvil = std::getenv("CORVANE_TEST_ANVIL_HTTP");
    if (anvil == nullptr || *anvil == '\0') {
      if (testsupport::allowSkip()) GTEST_SKIP() << "CORVANE_TEST_ANVIL_HTTP is not set";
      FAIL() << "CORVANE_TEST_ANVIL_HTTP is not set: run through scripts/test";
    }
    anvil_ = anvil;
    // A height of 0 never selects a node.
    ASSERT_TRUE(testsupport::jsonRpc(anvil_, "anvil_mine", nlohmann::json::array({1})));

    auto db = testsupport::PrivateMariadb::start(
        std::string(CORVANE_SOURCE_DIR) + "/tests/support/peers/mariadb.sh", dir_.path());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);

    // The signer's keys: the import prints "dev NETWORK INDEX ADDRESS" per key.
    auto import = ChildProcess::start(
        {testsupport::builtBinary("tools/corvane-devsigner"), "--keystore", keystore(),
         "--import-mnemonic", "dev", kPhrase, "--keys", "10", "--no-serve"},
        dir_.path() + "/import.out");
    ASSERT_TRUE(import) << import.error().message();
    ASSERT_TRUE((*import)->waitForOutput("dev tron 9 ", 30s));
    (*import)->stop();
    // Its log lines share the output; only the key lines count.
    std::istringstream keys(readFile(dir_.path() + "/import.out"));
    const std::regex keyLine("^dev (eth|tron) ([0-9]+) (\\S+)$");
    for (std::string line; std::getline(keys, line);) {
      std::smatch k;
      if (std::regex_match(line, k, keyLine)) keys_[k[1].str() + k[2].str()] = k[3];
    }
    ASSERT_FALSE(keys_["eth" + std::to_string(kEthFrom)].empty());

    startSigner("127.0.0.1:0");
    startTronNode("127.0.0.1:0");

    grpcPort_ = testsupport::freePort();
    adminPort_ = testsupport::freePort();
    // User-info in the node address: the metrics must show it masked.
    std::string ethUrl = "http://corvane:s3cret-pass@" + hostPort(anvil_);
    std::ofstream(dir_.path() + "/corvane.yaml")
        << "mysql:\n  user: '" << db_->user << "'\n  password: '" << db_->password << "'\n  host: '"
        << db_->host << "'\n  db: '" << db_->db << "'\nsealwrightaddr: '" << signerAddr_
        << "'\nethrpcaddrs: ['" << ethUrl << "']\ntronrpcaddrs: ['" << tronAddr_
        << "']\nadminlisten: 127.0.0.1:" << adminPort_ << "\ngrpchealth: true\n";
    auto corvane = ChildProcess::start(
        {testsupport::builtBinary("src/corvane"), "run", "--listen",
         "127.0.0.1:" + std::to_string(grpcPort_), "--config", dir_.path() + "/corvane.yaml"},
        dir_.path() + "/corvane.log");
    ASSERT_TRUE(corvane) << corvane.error().message();
    corvane_ = std::move(*corvane);
    auto up = corvane_->waitForOutput("admin listener on", 60s);
    ASSERT_TRUE(up) << up.error().message();
    channel_ = grpc::CreateChannel(target(), grpc::InsecureChannelCredentials());
    stub_ = ::service::Corvane::NewStub(channel_);
  }

  void TearDown() override {
    if (corvane_) corvane_->stop();
  }

  std::string keystore() const { return dir_.path() + "/keystore.json"; }
  std::string target() const { return "127.0.0.1:" + std::to_string(grpcPort_); }

  void startSigner(const std::string& listen) {
    auto signer = ChildProcess::start({testsupport::builtBinary("tools/corvane-devsigner"),
                                       "--keystore", keystore(), "--listen", listen},
                                      dir_.path() + "/devsigner.out");
    ASSERT_TRUE(signer) << signer.error().message();
    signer_ = std::move(*signer);
    auto out = signer_->waitForOutput("listening on ", 30s);
    ASSERT_TRUE(out) << out.error().message();
    std::smatch m;
    const std::string text = signer_->output();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("listening on (\\S+)")));
    signerAddr_ = m[1];
  }

  void startTronNode(const std::string& listen) {
    const std::string from = keys_["tron0"];
    auto node = ChildProcess::start(
        {testsupport::builtBinary("tools/corvane-tron-devnode"), "--listen", listen,
         "--block-interval-ms", "1000", "--balance", from + "=100000000000", "--token-balance",
         std::string(kTronUsdt) + ":" + from + "=1000000000000"},
        dir_.path() + "/tron-devnode.out");
    ASSERT_TRUE(node) << node.error().message();
    tronNode_ = std::move(*node);
    auto out = tronNode_->waitForOutput("listening on ", 30s);
    ASSERT_TRUE(out) << out.error().message();
    std::smatch m;
    const std::string text = tronNode_->output();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("listening on (\\S+)")));
    tronAddr_ = m[1];
  }

  ::service::TransferResponse transfer(const std::string& network, const std::string& coin,
                                       const std::string& from, const std::string& to,
                                       const std::string& amount) {
    static int n = 0;
    ::service::TransferResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    auto st = stub_->Transfer(&ctx,
                              testsupport::transferRequest(
                                  "ops-" + std::to_string(::getpid()) + "-" + std::to_string(n++),
                                  network, coin, from, to, amount),
                              &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  testsupport::PromText scrape() {
    auto reply = httpGet(adminPort_, "/metrics");
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << "no /metrics";
      return {};
    }
    auto text = testsupport::parsePromText(reply->body);
    if (!text) ADD_FAILURE() << text.error().message();
    return text ? *text : testsupport::PromText{};
  }

  std::string readyz() {
    auto r = httpGet(adminPort_, "/readyz");
    return r ? std::to_string(r->status) + "\n" + r->body : "no answer";
  }
  int readyStatus() {
    auto r = httpGet(adminPort_, "/readyz");
    return r ? r->status : 0;
  }

  testsupport::TempDir dir_;
  std::string anvil_;
  std::unique_ptr<testsupport::PrivateMariadb> db_;
  std::map<std::string, std::string> keys_;  // "eth8" -> address
  std::unique_ptr<ChildProcess> signer_;
  std::string signerAddr_;
  std::unique_ptr<ChildProcess> tronNode_;
  std::string tronAddr_;
  std::unique_ptr<ChildProcess> corvane_;
  int grpcPort_ = 0;
  int adminPort_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::service::Corvane::Stub> stub_;
};

TEST_F(OperationsE2e, MetricsMatchRealTransfersAndALostLedgerRowCounts) {
  const std::string ethFrom = keys_["eth" + std::to_string(kEthFrom)];
  const std::string ethTo = keys_["eth" + std::to_string(kEthTo)];
  const std::string tronFrom = keys_["tron0"];
  const std::string tronTo = keys_["tron1"];
  constexpr int kEthSent = 3;
  constexpr int kTrxSent = 2;
  for (int i = 0; i < kEthSent; ++i) {
    auto r = transfer("eth", "eth", ethFrom, ethTo, "1000");
    EXPECT_EQ(r.code(), "200") << r.msg();
  }
  for (int i = 0; i < kTrxSent; ++i) {
    auto r = transfer("tron", "trx", tronFrom, tronTo, "1000000");
    EXPECT_EQ(r.code(), "200") << r.msg();
  }
  EXPECT_EQ(transfer("tron", "usdt", tronFrom, tronTo, "2500").code(), "200");
  // Answers that are not a transfer: the checks, and Sealwright not knowing the sender.
  EXPECT_EQ(transfer("probe", "eth", ethFrom, ethTo, "1").code(), "1008");
  EXPECT_EQ(transfer("eth", "eth", ethFrom, "0x1234", "1").code(), "1007");
  EXPECT_EQ(transfer("eth", "eth", ethTo, ethFrom, "1").code(), "200");
  EXPECT_EQ(transfer("eth", "eth", "0x000000000000000000000000000000000000dEaD", ethTo, "1").code(),
            "404");

  auto m = scrape();
  const auto count = [&](const char* net, const char* coin, const char* code) {
    return m.value("corvane_transfers_total", {{"network", net}, {"coin", coin}, {"code", code}});
  };
  EXPECT_EQ(count("eth", "eth", "200"), kEthSent + 1);
  EXPECT_EQ(count("tron", "trx", "200"), kTrxSent);
  EXPECT_EQ(count("tron", "usdt", "200"), 1);
  EXPECT_EQ(count("other", "eth", "1008"), 1);
  EXPECT_EQ(count("eth", "eth", "1007"), 1);
  EXPECT_EQ(count("eth", "eth", "404"), 1);
  // The sends above, then the four single calls.
  EXPECT_EQ(m.sum("corvane_transfers_total"), kEthSent + kTrxSent + 1 + 4);
  // Every call is in the whole-call histogram; the stages count what reached them.
  EXPECT_EQ(
      m.value("corvane_transfer_duration_seconds_count", {{"network", "eth"}, {"coin", "eth"}}),
      kEthSent + 1 + 2);
  EXPECT_EQ(
      m.value("corvane_transfer_duration_seconds_count", {{"network", "tron"}, {"coin", "trx"}}),
      kTrxSent);
  const auto stage = [&](const char* net, const char* s) {
    return m.value("corvane_transfer_stage_duration_seconds_count",
                   {{"network", net}, {"stage", s}});
  };
  EXPECT_EQ(stage("eth", "sender_check"), kEthSent + 1 + 1);
  EXPECT_EQ(stage("eth", "build"), kEthSent + 1);
  EXPECT_EQ(stage("eth", "sign"), kEthSent + 1);
  EXPECT_EQ(stage("eth", "submit"), kEthSent + 1);
  EXPECT_EQ(stage("eth", "ledger_insert"), kEthSent + 1);
  EXPECT_EQ(stage("tron", "submit"), kTrxSent + 1);
  EXPECT_EQ(stage("tron", "ledger_insert"), kTrxSent + 1);
  EXPECT_EQ(m.value("corvane_transfers_in_flight"), 0);
  EXPECT_EQ(m.value("corvane_ledger_write_failures_total"), 0);
  EXPECT_GT(*m.value("corvane_node_height", {{"chain", "eth"}}), 0);
  EXPECT_GT(*m.value("corvane_node_height", {{"chain", "tron"}}), 0);
  auto ethNode = m.all("corvane_node_in_use", {{"chain", "eth"}});
  ASSERT_EQ(ethNode.size(), 1u);
  EXPECT_EQ(ethNode[0].labels["node"].find("s3cret"), std::string::npos)
      << ethNode[0].labels["node"];
  EXPECT_NE(ethNode[0].labels["node"].find(hostPort(anvil_)), std::string::npos);
  auto tronNode = m.all("corvane_node_in_use", {{"chain", "tron"}});
  ASSERT_EQ(tronNode.size(), 1u);
  EXPECT_EQ(tronNode[0].labels["node"], tronAddr_);
  EXPECT_GT(*m.value("process_resident_memory_bytes"), 0);
  // Nothing on the listener shows a secret.
  for (const char* path : {"/metrics", "/readyz", "/healthz"}) {
    auto r = httpGet(adminPort_, path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.find("s3cret"), std::string::npos) << path;
    EXPECT_EQ(r->body.find(db_->password), std::string::npos) << path;
  }
  EXPECT_EQ(readyStatus(), 200) << readyz();
  EXPECT_EQ(eventuallyEquals([&] { return healthCheck(target(), "service.Corvane"); }, "SERVING"),
            "SERVING");

  // The database goes away: a transfer still reaches the chain, its row is lost, and the
  // loss is both the warn entry and the counter.
  ASSERT_TRUE(db_->stop());
  auto lost = transfer("tron", "trx", tronFrom, tronTo, "1000000");
  EXPECT_EQ(lost.code(), "200") << lost.msg();
  m = scrape();
  EXPECT_EQ(m.value("corvane_ledger_write_failures_total"), 1);
  EXPECT_EQ(count("tron", "trx", "200"), kTrxSent + 1);
  const std::string log = corvane_->output();
  EXPECT_NE(log.find("save transaction to mysql failed"), std::string::npos);
  EXPECT_NE(log.find(lost.txhash()), std::string::npos);

  EXPECT_EQ(
      eventuallyEquals([&] { return healthCheck(target(), "service.Corvane"); }, "NOT_SERVING"),
      "NOT_SERVING");
  const std::string down = readyz();
  EXPECT_EQ(down.substr(0, 4), "503\n") << down;
  EXPECT_NE(down.find("\ndatabase: "), std::string::npos) << down;
  EXPECT_NE(down.find("\neth: ok\n"), std::string::npos) << down;
  EXPECT_EQ(down.find(db_->password), std::string::npos);

  ASSERT_TRUE(db_->restart());
  EXPECT_EQ(eventuallyEquals([&] { return healthCheck(target(), "service.Corvane"); }, "SERVING"),
            "SERVING");
  EXPECT_EQ(readyStatus(), 200) << readyz();
}

TEST_F(OperationsE2e, ReadinessAndHealthFollowSealwrightAndTheTronNode) {
  const auto health = [&] { return healthCheck(target(), ""); };
  EXPECT_EQ(eventuallyEquals(health, "SERVING"), "SERVING");
  EXPECT_EQ(readyStatus(), 200) << readyz();

  signer_->stop();
  EXPECT_EQ(eventuallyEquals(health, "NOT_SERVING"), "NOT_SERVING");
  std::string down = readyz();
  EXPECT_NE(down.find("\nsealwright: no connection to " + signerAddr_), std::string::npos) << down;
  startSigner(signerAddr_);
  EXPECT_EQ(eventuallyEquals(health, "SERVING"), "SERVING");
  EXPECT_EQ(readyStatus(), 200) << readyz();

  // The node set sees a node go only at its next check (once a minute).
  tronNode_->stop();
  EXPECT_EQ(eventuallyEquals(health, "NOT_SERVING", 150s), "NOT_SERVING");
  down = readyz();
  EXPECT_NE(down.find("\ntron: "), std::string::npos) << down;
  EXPECT_EQ(down.find("\ntron: ok"), std::string::npos) << down;
  auto m = scrape();
  EXPECT_GE(*m.value("corvane_node_selection_failures_total", {{"chain", "tron"}}), 1);
  EXPECT_TRUE(m.all("corvane_node_in_use", {{"chain", "tron"}}).empty());

  startTronNode(tronAddr_);
  EXPECT_EQ(eventuallyEquals(health, "SERVING", 150s), "SERVING");
  EXPECT_EQ(readyStatus(), 200) << readyz();
  m = scrape();
  EXPECT_EQ(m.all("corvane_node_in_use", {{"chain", "tron"}}).size(), 1u);
  EXPECT_GT(*m.value("corvane_node_height", {{"chain", "tron"}}), 0);
}

}  // namespace
}  // namespace corvane
