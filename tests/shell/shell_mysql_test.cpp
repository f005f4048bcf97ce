// The corvane binary serving: it needs the ledger (the test MariaDB server, in a fresh
// database per test) and answers chain-node selection from in-process fake nodes.
#include <gtest/gtest.h>

#include "shell/child.h"
#include "support/fake_eth_node.h"
#include "support/fake_tron_node.h"
#include "support/mysql_env.h"

namespace corvane::shelltest {
namespace {

// Runs the binary with a working database and checks the order of its start-up steps and the
// answers it gives once it serves. The fixture offers the same settings in two shapes, a YAML file
// and environment overrides, both built from the addresses of the running fake nodes. Comparing
// nodeCalls() before and after a run shows whether start-up ended before it reached the chain
// nodes. The requests sent here are refused by the service's checks or cannot be decoded, so no
// test needs a working Sealwright.
class ShellWithLedger : public corvane::testsupport::MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    eth_ = std::make_unique<corvane::testsupport::FakeEthNode>(
        corvane::testsupport::FakeEthNode::Kind::Http);
    eth_->setHeight(100);
    ASSERT_TRUE(tron_.start());
    tron_.setHeight(100);
  }

  conf::MysqlSetting db() const { return setting(); }

  // Sealwright is given as port 1 with no fake behind it. The tests expect the process to start
  // all the same, so a connection to it is no condition for serving.
  std::string configYaml() const {
    auto m = db();
    return "mysql:\n  user: '" + m.User + "'\n  password: '" + m.Password + "'\n  host: '" +
           m.Host + "'\n  db: '" + m.DB + "'\nsealwrightaddr: 127.0.0.1:1\nethrpcaddrs: ['" +
           eth_->address() + "']\ntronrpcaddrs: ['" + tron_.address() + "']\n";
  }

  // The values are YAML text: a mapping in braces, lists in brackets. The names mix upper and
  // lower case on purpose of coverage, and the password comes under a name of its own, so it has
  // to be merged with the other MySQL settings and not replace them.
  std::map<std::string, std::string> overrides() const {
    auto m = db();
    return {
        {"CORVANE_Mysql", "{user: '" + m.User + "', host: '" + m.Host + "', db: '" + m.DB + "'}"},
        {"CORVANE_MYSQL_PASSWORD", m.Password},
        {"CORVANE_SealwrightAddr", "127.0.0.1:1"},
        {"CORVANE_EthRpcAddrs", "['" + eth_->address() + "']"},
        {"CORVANE_TRONRPCADDRS", "['" + tron_.address() + "']"}};
  }

  // Everything the chain nodes were asked so far.
  std::pair<std::size_t, int> nodeCalls() const {
    // The Ethereum side counts every recorded request, the TRON side only GetNodeInfo calls. The
    // numbers grow over the whole test, so compare two readings and not one reading with zero.
    return {eth_->requests().size(),
            tron_.calls(corvane::testsupport::FakeTronNode::Method::GetNodeInfo)};
  }

  std::unique_ptr<corvane::testsupport::FakeEthNode> eth_;
  corvane::testsupport::FakeTronNode tron_;
};

TEST_F(ShellWithLedger, ListenerFailuresEndStartUpAfterTheLedger) {
  struct Case {
    std::string listen;
    std::string error;
  } cases[] = {
      {"bogus", "ERROR: listen tcp bogus: address bogus: missing port in address\n\n"},
      {"127.0.0.1:99999",
       "ERROR: listen tcp 127.0.0.1:99999: address 127.0.0.1:99999: invalid port\n\n"},
      {"1:2:3", "ERROR: listen tcp 1:2:3: address 1:2:3: too many colons in address\n\n"},
      {"256.1.1.1:80", "ERROR: listen tcp 256.1.1.1:80: lookup 256.1.1.1:80: "},
  };
  for (const auto& c : cases) {
    auto before = nodeCalls();
    Child child({"run", "--listen", c.listen, "--config", "app.yaml"}, {},
                {{"app.yaml", configYaml()}});
    ASSERT_EQ(child.wait(), 1) << c.listen;
    std::string err = child.err();
    // Only the start is compared, because the last case stops where the resolver's own text
    // begins. The other cases include the closing blank line.
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << err;
    EXPECT_FALSE(contains(err, "Listing on")) << err;
    EXPECT_EQ(nodeCalls(), before) << "a chain node was contacted";
  }
}

// The child on `port` must already be serving. A failed ASSERT in here returns from this helper
// only, so the calling test carries on after it.
void expectCheckAnswers(int port) {
  Client client(port);
  struct Case {
    ::service::TransferRequest req;
    // `from` shows how far a request got. With amount "1.5" the lower-case address comes back as
    // kEthSum, so addresses are normalised before the amount is refused; a request refused for its
    // network or coin gets its address back unchanged.
    std::string code, msg, from;
  } cases[] = {
      {request("ETH", "eth", kEthLower, kEthLower, "1"), "1008", "Network must be eth or tron",
       kEthLower},
      {request("eth", "USDT", kEthLower, kEthLower, "1"), "1102",
       "Coin must be eth / trx / usdt / usdc", kEthLower},
      {request("tron", "trx", kTron, "T", "1"), "1007", "Address format failed", kTron},
      {request("eth", "usdt", kEthLower, kEthLower, "1.5"), "1101", "Invalid amount", kEthSum},
  };
  for (const auto& c : cases) {
    ::service::TransferResponse resp;
    auto st = client.transfer(c.req, resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.code(), c.code);
    EXPECT_EQ(resp.msg(), c.msg);
    EXPECT_EQ(resp.txhash(), "");
    EXPECT_EQ(resp.req().id(), "shell-1");
    EXPECT_EQ(resp.req().network(), c.req.network());
    EXPECT_EQ(resp.req().from(), c.from);
    EXPECT_EQ(resp.req().amount(), c.req.amount());
  }
  // Each 0xff byte says that another byte follows, so the first field tag never ends and the
  // message cannot be parsed.
  auto st = client.raw("/service.Corvane/Transfer", std::string("\xff\xff\xff", 3));
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message().rfind("grpc: error unmarshalling request: ", 0), 0u)
      << st.error_message();
  st = client.raw("/service.Corvane/Send", "");
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(ShellWithLedger, ServesAndASecondProcessCannotShareTheAddress) {
  // Both processes need the same address, so the port is picked beforehand; with port 0 each would
  // get its own and they would not clash.
  const std::string listen = "127.0.0.1:" + std::to_string(freePort());
  Child first({"run", "--listen", listen, "--config", "app.yaml"}, {},
              {{"app.yaml", configYaml()}});
  ASSERT_TRUE(first.waitForErr("grpc server Listing on: " + listen)) << first.err();
  // time TAB level TAB logger TAB position TAB message
  std::string err = first.err();
  // The time and the source line number vary, so only the fixed parts of the log line are looked
  // for.
  EXPECT_TRUE(contains(err, "\tINFO\tmain\tmain.cpp:")) << err;
  EXPECT_TRUE(contains(err, "\tgrpc server Listing on: " + listen + "\n")) << err;
  EXPECT_EQ(first.out(), "");

  // The first process serves once its accept loop runs.
  const int port = std::stoi(listen.substr(listen.rfind(':') + 1));
  {
    ::service::TransferResponse resp;
    ASSERT_TRUE(Client(port).transfer({}, resp).ok());
    EXPECT_EQ(resp.code(), "1008");
  }

  // Taken once the first process has answered, because its own start-up asks the nodes too. Taken
  // earlier, those calls could be blamed on the second process.
  auto before = nodeCalls();
  Child second({"run", "--listen", listen, "--config", "app.yaml"}, {},
               {{"app.yaml", configYaml()}});
  ASSERT_EQ(second.wait(), 1) << second.err();
  EXPECT_EQ(second.err(), "ERROR: listen tcp " + listen + ": bind: address already in use\n\n");
  EXPECT_EQ(nodeCalls(), before) << "the second process contacted a chain node";

  ASSERT_TRUE(first.running());
  expectCheckAnswers(port);
  EXPECT_TRUE(first.running());
}

TEST_F(ShellWithLedger, UndecodableRequestsWriteNothingToTheLog) {
  Child child({"run", "--listen", "127.0.0.1:0", "--config", "app.yaml"}, {},
              {{"app.yaml", configYaml()}});
  ASSERT_TRUE(child.waitForErr("grpc server Listing on: 127.0.0.1:0\n")) << child.err();
  std::set<int> ports = child.listeningPorts();
  ASSERT_EQ(ports.size(), 1u);
  // Taken after the listening line and compared whole at the end, so anything logged from here on
  // fails the test, whatever its wording.
  const std::string before = child.err();
  Client client(*ports.begin());
  // The framing of these messages is sound and only their text is bad, so they fail at the UTF-8
  // check on string fields and not as broken wire data.
  const std::string cases[] = {
      std::string("\x0a\x02\xc3\x28", 4),          // id holds invalid UTF-8
      std::string("\x12\x03\xff\xfe\xfd", 5),      // network holds invalid UTF-8
      std::string("\x0a\x01\x80\x22\x01\xc0", 6),  // id and from both
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& bytes : cases) {
      auto st = client.raw("/service.Corvane/Transfer", bytes);
      EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
    }
  }
  // A call answered after them: whatever the bad ones wrote is written by now.
  ::service::TransferResponse resp;
  ASSERT_TRUE(client.transfer({}, resp).ok());
  EXPECT_EQ(resp.code(), "1008");
  ASSERT_TRUE(child.running());
  const std::string err = child.err();
  EXPECT_EQ(err, before);
  EXPECT_FALSE(contains(err, "UTF-8")) << err;
  EXPECT_EQ(child.out(), "");
}

TEST_F(ShellWithLedger, PortZeroAndAMissingConfiguration) {
  // Without a file, the environment overrides carry every setting.
  Child child({"run", "-listen", "127.0.0.1:0", "--config=conf/missing.yaml"}, overrides());
  ASSERT_TRUE(child.waitForErr("grpc server Listing on: 127.0.0.1:0\n")) << child.err();
  EXPECT_EQ(child.out(), "Failed to find configuration conf/missing.yaml\n");
  // The log repeats the address as it was given, with port 0, so the port the system chose has to
  // be read from the process's sockets.
  std::set<int> ports = child.listeningPorts();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(*ports.begin(), 0);
  expectCheckAnswers(*ports.begin());
}

TEST_F(ShellWithLedger, ExampleFileNotice) {
  // Only the example file exists. Reaching the listener shows that its settings were really used,
  // since the ledger is opened before that.
  Child child({"run", "--listen", "127.0.0.1:0", "--config", "app.yaml"}, {},
              {{"app.example.yaml", configYaml()}});
  ASSERT_TRUE(child.waitForErr("grpc server Listing on: 127.0.0.1:0\n")) << child.err();
  EXPECT_EQ(child.out(),
            "Failed to find configuration app.yaml, using example file app.example.yaml\n");
}

TEST_F(ShellWithLedger, ServiceConstructionFailsAfterTheListener) {
  eth_->setHeight(0);  // a height of 0 never selects a node
  Child child({"run", "--listen", "127.0.0.1:0", "--config", "app.yaml"}, {},
              {{"app.yaml", configYaml()}});
  ASSERT_EQ(child.wait(), 1) << child.err();
  std::string err = child.err();
  // Both texts must be there and in this order: the socket is opened first, and a node is chosen
  // afterwards.
  auto listing = err.find("grpc server Listing on: 127.0.0.1:0\n");
  auto error = err.find("ERROR: no active eth node\n\n");
  ASSERT_NE(listing, std::string::npos) << err;
  ASSERT_NE(error, std::string::npos) << err;
  EXPECT_LT(listing, error);
  EXPECT_EQ(err.substr(err.size() - 2), "\n\n");
}

// The Ethereum node is asked its chain id only when one is configured; on another chain
// it is left out, and with no other node start-up ends.
TEST_F(ShellWithLedger, ChainIdIsAskedOnlyWhenConfigured) {
  // 0xaa36a7 is 11155111 in decimal, the id that the second case configures; 17000 in the third
  // does not match it.
  eth_->setResult("eth_chainId", "0xaa36a7");
  auto chainIdCalls = [this] {
    int n = 0;
    for (const auto& r : eth_->requests()) n += contains(r, "\"eth_chainId\"");
    return n;
  };
  struct Case {
    const char* name;
    std::string keys;
    int calls;          // eth_chainId requests the start-up makes
    const char* error;  // empty: it serves
  } const cases[] = {
      {"unset", "", 0, ""},
      {"the node's", "ethchainid: 11155111\n", 1, ""},
      {"another", "ethchainid: 17000\n", 1, "ERROR: no active eth node\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps its requests across all cases, so each case counts from its own starting
    // point.
    const int before = chainIdCalls();
    Child child({"run", "--listen", "127.0.0.1:0", "--config", "app.yaml"}, {},
                {{"app.yaml", configYaml() + c.keys}});
    if (*c.error != '\0') {
      ASSERT_EQ(child.wait(), 1) << child.err();
      EXPECT_TRUE(contains(child.err(), c.error)) << child.err();
      EXPECT_TRUE(contains(child.err(), "\tgetBestEthNode: wrong chain\t")) << child.err();
      // The wanted id is written out here, so another failing case with a different id would need
      // this check changed.
      EXPECT_TRUE(contains(child.err(), "\"want\":\"17000\"")) << child.err();
    } else {
      ASSERT_TRUE(child.waitForErr("grpc server Listing on: 127.0.0.1:0\n")) << child.err();
      std::set<int> ports = child.listeningPorts();
      ASSERT_EQ(ports.size(), 1u);
      ::service::TransferResponse resp;
      // The listening line is logged before the nodes are asked. Waiting for an answer makes sure
      // node selection is over before the chain id requests are counted below.
      ASSERT_TRUE(Client(*ports.begin()).transfer({}, resp).ok());
      EXPECT_EQ(resp.code(), "1008");
      EXPECT_FALSE(contains(child.err(), "getBestEthNode")) << child.err();
    }
    EXPECT_EQ(chainIdCalls() - before, c.calls);
  }
}

}  // namespace
}  // namespace corvane::shelltest
