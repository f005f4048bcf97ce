// The corvane binary with and without the operations keys: the admin listener and the
// gRPC health service open only when configured, and then follow what the process sees
// (here: Sealwright stopping and starting again). Chain nodes are in-process fakes; the
// ledger is the test MariaDB server.
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "shell/child.h"
#include "support/fake_eth_node.h"
#include "support/fake_sealwright.h"
#include "support/fake_tron_node.h"
#include "support/health_client.h"
#include "support/http_client.h"
#include "support/mysql_env.h"
#include "support/prom_text.h"
#include "support/wait.h"

namespace corvane::shelltest {
namespace {

using testsupport::eventuallyEquals;
using testsupport::healthCheck;
using testsupport::httpGet;

// Runs the built binary against in-process fakes and the test database, then judges it from
// outside by its ports, its standard error and its HTTP and gRPC answers. The fixture brings the
// fakes up first, because configYaml() writes their live addresses into the file a child reads. A
// test then starts a Child, waits for a log line that says a listener is open, and only after that
// reads the ports and sends requests. The fakes belong to the fixture and so outlive the children,
// which are locals of the test bodies.
class AdminShell : public corvane::testsupport::MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before any fake is started.
    if (IsSkipped() || HasFatalFailure()) return;
    eth_ = std::make_unique<corvane::testsupport::FakeEthNode>(
        corvane::testsupport::FakeEthNode::Kind::Http);
    eth_->setHeight(100);
    ASSERT_TRUE(tron_.start());
    tron_.setHeight(100);
    ASSERT_TRUE(sealwright_.start());
  }

  // Call this only after SetUp, since eth_ is null before it. `extra` lands at the top level of
  // the YAML, so it must be whole lines, each with its own newline.
  std::string configYaml(const std::string& extra = "") const {
    auto m = setting();
    return "mysql:\n  user: '" + m.User + "'\n  password: '" + m.Password + "'\n  host: '" +
           m.Host + "'\n  db: '" + m.DB + "'\nsealwrightaddr: " + sealwright_.address() +
           "\nethrpcaddrs: ['" + eth_->address() + "']\ntronrpcaddrs: ['" + tron_.address() +
           "']\n" + extra;
  }

  std::unique_ptr<corvane::testsupport::FakeEthNode> eth_;
  corvane::testsupport::FakeTronNode tron_;
  corvane::testsupport::FakeSealwright sealwright_;
};

TEST_F(AdminShell, WithoutTheKeysThereIsOnePortAndNoHealthService) {
  Child child({"run", "--listen", "127.0.0.1:0", "--config", "app.yaml"}, {},
              {{"app.yaml", configYaml()}});
  ASSERT_TRUE(child.waitForErr("grpc server Listing on: 127.0.0.1:0\n")) << child.err();
  std::set<int> ports = child.listeningPorts();
  ASSERT_EQ(ports.size(), 1u);
  const int port = *ports.begin();
  ::service::TransferResponse resp;
  // An empty network gives 1008, so an answer comes without a real transfer, and it shows that the
  // server is serving before the health probes below.
  ASSERT_TRUE(Client(port).transfer({}, resp).ok());
  EXPECT_EQ(resp.code(), "1008");
  EXPECT_EQ(healthCheck("127.0.0.1:" + std::to_string(port)), "Unimplemented");
  auto st = Client(port).raw("/grpc.health.v1.Health/Check", "");
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  // The ports are read again after calls were answered, so a listener that opened late would show
  // up too.
  EXPECT_EQ(child.listeningPorts(), ports);
  EXPECT_FALSE(contains(child.err(), "admin")) << child.err();
}

TEST_F(AdminShell, ConfiguredListenerAndHealthFollowSealwright) {
  const int admin = freePort();
  Child child({"run", "--listen", "127.0.0.1:0", "--config", "app.yaml"}, {},
              {{"app.yaml", configYaml("adminlisten: 127.0.0.1:" + std::to_string(admin) +
                                       "\ngrpchealth: true\n")}});
  ASSERT_TRUE(child.waitForErr("admin listener on 127.0.0.1:" + std::to_string(admin)))
      << child.err();
  std::set<int> ports = child.listeningPorts();
  // Both ports can be expected at once because the main listener is opened before the admin one
  // logs its line.
  ASSERT_EQ(ports.size(), 2u);
  ASSERT_TRUE(ports.count(admin));
  ports.erase(admin);
  const std::string target = "127.0.0.1:" + std::to_string(*ports.begin());

  EXPECT_EQ(httpGet(admin, "/healthz")->status, 200);
  // No answer becomes ordinary text, so polling goes on instead of reading an empty result.
  auto ready = [&] {
    auto r = httpGet(admin, "/readyz");
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  EXPECT_EQ(eventuallyEquals(ready, "200 ready\neth: ok\ntron: ok\ndatabase: ok\nsealwright: ok\n"),
            "200 ready\neth: ok\ntron: ok\ndatabase: ok\nsealwright: ok\n");
  auto health = [&] { return healthCheck(target, "service.Corvane"); };
  EXPECT_EQ(eventuallyEquals(health, "SERVING"), "SERVING");
  EXPECT_EQ(healthCheck(target, ""), "SERVING");

  // Requests that fail their checks are counted with their codes.
  Client client(*ports.begin());
  // "ETH" in capitals is not an accepted network. The metric files it under "other" and not under
  // the text sent, so these three calls give the value 3 below.
  for (int i = 0; i < 3; ++i) {
    ::service::TransferResponse resp;
    ASSERT_TRUE(client.transfer(request("ETH", "eth", kEthLower, kEthLower, "1"), resp).ok());
    EXPECT_EQ(resp.code(), "1008");
  }
  ::service::TransferResponse resp;
  ASSERT_TRUE(client.transfer(request("tron", "trx", kTron, "T", "1"), resp).ok());
  EXPECT_EQ(resp.code(), "1007");
  auto metrics = httpGet(admin, "/metrics");
  ASSERT_TRUE(metrics);
  auto text = testsupport::parsePromText(metrics->body);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->value("corvane_transfers_total", {{"network", "other"}, {"code", "1008"}}), 3);
  EXPECT_EQ(text->value("corvane_transfers_total",
                        {{"network", "tron"}, {"coin", "trx"}, {"code", "1007"}}),
            1);
  EXPECT_EQ(text->value("corvane_node_height", {{"chain", "eth"}}), 100);
  EXPECT_EQ(text->value("corvane_node_height", {{"chain", "tron"}}), 100);
  EXPECT_EQ(text->value("corvane_transfers_in_flight"), 0);
  EXPECT_TRUE(text->value("process_start_time_seconds"));

  sealwright_.stop();
  auto down = eventuallyEquals([&] { return health(); }, "NOT_SERVING");
  EXPECT_EQ(down, "NOT_SERVING");
  // Read once, without polling: when the health service has turned, the readiness page must
  // already agree with it.
  auto notReady = httpGet(admin, "/readyz");
  ASSERT_TRUE(notReady);
  EXPECT_EQ(notReady->status, 503);
  EXPECT_TRUE(contains(notReady->body, "sealwright: no connection to " + sealwright_.address()))
      << notReady->body;
  EXPECT_TRUE(contains(child.err(), "health NOT_SERVING")) << child.err();

  // The fake must come back on its old address, because the running child still holds the one from
  // its configuration.
  ASSERT_TRUE(sealwright_.start(sealwright_.address()));
  EXPECT_EQ(eventuallyEquals(health, "SERVING"), "SERVING");
  EXPECT_EQ(httpGet(admin, "/readyz")->status, 200);
}

TEST_F(AdminShell, TheFlagWinsOverTheKeyAndBadAddressesEndStartUp) {
  const int admin = freePort();
  {
    // The file names port 1 and the flag another port, so the logged address tells which one won.
    // The block matters: its end kills and reaps this child, which frees the admin port for
    // `holder` below.
    Child child({"run", "--listen", "127.0.0.1:0", "--admin-listen",
                 "127.0.0.1:" + std::to_string(admin), "--config", "app.yaml"},
                {}, {{"app.yaml", configYaml("adminlisten: 127.0.0.1:1\n")}});
    ASSERT_TRUE(child.waitForErr("admin listener on 127.0.0.1:" + std::to_string(admin)))
        << child.err();
    EXPECT_EQ(httpGet(admin, "/healthz")->status, 200);
    // Without the health key the main port has no health service.
    std::set<int> ports = child.listeningPorts();
    ports.erase(admin);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(healthCheck("127.0.0.1:" + std::to_string(*ports.begin())), "Unimplemented");
  }
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"localhost:9464",
       "ERROR: admin listen address \"localhost:9464\": host must be an IPv4 "
       "address\n\n"},
      {"127.0.0.1", "ERROR: admin listen address \"127.0.0.1\": want host:port\n\n"},
  };
  for (const auto& c : cases) {
    Child child(
        {"run", "--listen", "127.0.0.1:0", "--admin-listen", c.address, "--config", "app.yaml"}, {},
        {{"app.yaml", configYaml()}});
    ASSERT_EQ(child.wait(), 1) << child.err();
    // Standard error is compared whole, so a bad admin address has to end start-up before the main
    // listener logs its line.
    EXPECT_EQ(child.err(), c.error);
  }
  // A port in use ends start-up too, after the service is built and before it serves.
  Child holder({"run", "--listen", "127.0.0.1:0", "--admin-listen",
                "127.0.0.1:" + std::to_string(admin), "--config", "app.yaml"},
               {}, {{"app.yaml", configYaml()}});
  // The first process must hold the port before the second starts, or either of them could be the
  // one that fails.
  ASSERT_TRUE(holder.waitForErr("admin listener on")) << holder.err();
  Child second({"run", "--listen", "127.0.0.1:0", "--admin-listen",
                "127.0.0.1:" + std::to_string(admin), "--config", "app.yaml"},
               {}, {{"app.yaml", configYaml()}});
  ASSERT_EQ(second.wait(), 1) << second.err();
  EXPECT_TRUE(
      contains(second.err(), "ERROR: admin listener on 127.0.0.1:" + std::to_string(admin) + ": "))
      << second.err();
}

}  // namespace
}  // namespace corvane::shelltest
