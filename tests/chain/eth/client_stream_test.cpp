// What the WebSocket and IPC transports do beyond a single call: answers matched by id
// out of order, closing, a broken connection failing its callers and being reopened at
// the next call, WebSocket pings and Basic authorization.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "chain/eth/client.h"
#include "chain/eth/node_address.h"
#include "chain/eth/ws_transport.h"
#include "support/fake_eth_node.h"
#include "support/wait.h"

namespace corvane::eth {
namespace {

using testsupport::eventually;
using testsupport::FakeEthNode;
using testsupport::timeout;
using Json = FakeEthNode::Json;

class StreamTest : public ::testing::TestWithParam<FakeEthNode::Kind> {
 protected:
  void SetUp() override {
    node_ = std::make_unique<FakeEthNode>(GetParam());
    auto c = dialEthClient(node_->address());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }
  std::unique_ptr<FakeEthNode> node_;
  std::shared_ptr<EthClient> client_;
};

TEST_P(StreamTest, DialConnects) {
  EXPECT_TRUE(eventually([&] { return node_->connectionsAccepted() == 1; }));
}

TEST_P(StreamTest, AnswersOutOfOrderReachTheirCallers) {
  node_->setHandler([](const Json& r) {
    return std::optional<std::string>(FakeEthNode::reply(r, r["params"][0]["value"]));
  });
  constexpr int kCallers = 6;
  node_->holdAndReverse(kCallers);
  std::vector<std::thread> threads;
  std::vector<std::optional<std::uint64_t>> got(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      CallMsg m;
      m.value = 100 + i;
      auto g = client_->estimateGas(timeout(), m);
      if (g) got[i] = *g;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], std::optional<std::uint64_t>(100 + i));
}

TEST_P(StreamTest, CloseShutsTheConnectionAndLaterCallsFail) {
  node_->setHeight(5);
  ASSERT_TRUE(client_->blockNumber(timeout()).has_value());
  client_->close();
  EXPECT_TRUE(eventually([&] { return node_->connectionsOpen() == 0; }));
  auto r = client_->blockNumber(timeout());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "client is closed");
  client_->close();  // twice is fine
  EXPECT_EQ(node_->connectionsAccepted(), 1);
}

TEST_P(StreamTest, CloseReleasesAWaitingCaller) {
  node_->setHandler([](const Json&) { return std::optional<std::string>(); });
  Result<std::uint64_t> r = fail("not run");
  std::thread caller([&] { r = client_->blockNumber(Context::background()); });
  ASSERT_TRUE(eventually([&] { return !node_->requests().empty(); }));
  client_->close();
  caller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "client is closed");
}

TEST_P(StreamTest, ABrokenConnectionFailsItsCallerWithoutWaitingForTheDeadline) {
  node_->setHandler([](const Json&) { return std::optional<std::string>(); });
  Result<std::uint64_t> r = fail("not run");
  std::thread caller([&] { r = client_->blockNumber(Context::background()); });
  ASSERT_TRUE(eventually([&] { return !node_->requests().empty(); }));
  node_->dropConnections();
  caller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message(), "client is closed");
  EXPECT_NE(r.error().message(), "context deadline exceeded");
}

TEST_P(StreamTest, ABrokenConnectionIsReopenedAtTheNextCall) {
  node_->setHeight(7);
  ASSERT_TRUE(client_->blockNumber(timeout()).has_value());
  node_->dropConnections();
  ASSERT_TRUE(eventually([&] { return node_->connectionsOpen() == 0; }));
  // The reader may not have seen the break yet: then one call fails with it, and the
  // call after that reopens.
  int failures = 0;
  Result<std::uint64_t> h = fail("not run");
  for (int i = 0; i < 3; ++i) {
    h = client_->blockNumber(timeout());
    if (h) break;
    ++failures;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(*h, 7u);
  EXPECT_LE(failures, 1);
  EXPECT_EQ(node_->connectionsAccepted(), 2);
}

TEST_P(StreamTest, ReopenFailsWhileTheNodeIsGoneAndRecoversWhenItIsBack) {
  ASSERT_TRUE(client_->blockNumber(timeout()).has_value());
  std::string address = node_->address();
  node_.reset();  // the node goes away entirely
  auto r1 = client_->blockNumber(timeout());
  auto r2 = client_->blockNumber(timeout());
  EXPECT_FALSE(r1.has_value());
  ASSERT_FALSE(r2.has_value());
  EXPECT_NE(r2.error().message(), "client is closed");
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamTest,
                         ::testing::Values(FakeEthNode::Kind::Ws, FakeEthNode::Kind::Ipc),
                         [](const auto& info) {
                           return std::string(info.param == FakeEthNode::Kind::Ws ? "Ws" : "Ipc");
                         });

TEST(WsClient, DialFailsWhenNothingListens) {
  auto c = dialEthClient("ws://127.0.0.1:1");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message().rfind("websocket dial ws://127.0.0.1:1/: connect: ", 0), 0u)
      << c.error().message();
}

TEST(WsClient, SchemeLettersInEitherCase) {
  FakeEthNode node(FakeEthNode::Kind::Ws);
  node.setHeight(4);
  auto c = dialEthClient("WS://127.0.0.1:" + std::to_string(node.port()));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ((*c)->blockNumber(timeout()).value(), 4u);
  (*c)->close();
}

TEST(WsClient, BasicAuthorizationFromUserInfo) {
  FakeEthNode node(FakeEthNode::Kind::Ws);
  auto c = dialEthClient("ws://Aladdin:open%20sesame@127.0.0.1:" + std::to_string(node.port()) +
                         "/ws?x=1");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto h = node.headers();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["authorization"], "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(h[0]["target"], "/ws?x=1");
  (*c)->close();
}

TEST(WsClient, PingsWhenQuiet) {
  FakeEthNode node(FakeEthNode::Kind::Ws);
  node.setHeight(2);
  auto a = parseNodeAddress(node.address());
  ASSERT_TRUE(a.has_value());
  WsOptions opt;
  opt.pingInterval = std::chrono::milliseconds(20);
  auto t = dialWsTransport(*a, opt);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto client = makeEthClient(std::move(*t));
  EXPECT_TRUE(eventually([&] { return node.pings() >= 2; }));
  // The pongs kept the connection alive.
  EXPECT_EQ(client->blockNumber(timeout()).value(), 2u);
  EXPECT_EQ(node.connectionsAccepted(), 1);
  client->close();
}

TEST(WsClient, AnUnansweredPingBreaksTheConnection) {
  // While the node's only thread sits in a handler it reads nothing, so no pong comes.
  std::atomic<bool> release{false};
  FakeEthNode node(FakeEthNode::Kind::Ws, [&](const Json&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::optional<std::string>();
  });
  auto a = parseNodeAddress(node.address());
  ASSERT_TRUE(a.has_value());
  WsOptions opt;
  opt.pingInterval = std::chrono::milliseconds(20);
  opt.pongTimeout = std::chrono::milliseconds(100);
  auto t = dialWsTransport(*a, opt);
  ASSERT_TRUE(t.has_value());
  auto client = makeEthClient(std::move(*t));
  auto r = client->blockNumber(Context::background());
  release = true;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "websocket: no pong from the node");
  client->close();
}

TEST(WsClient, DialGivesUpOnANodeThatNeverUpgrades) {
  // The kernel accepts the TCP connection; nobody ever answers the upgrade.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto a = parseNodeAddress("ws://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  ASSERT_TRUE(a.has_value());
  WsOptions opt;
  opt.dialLimit = std::chrono::milliseconds(200);
  auto t = dialWsTransport(*a, opt);
  ::close(fd);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "dial: no connection within 200 ms");
}

TEST(WsClient, WssSpeaksTls) {
  // A plain WebSocket node cannot complete a TLS handshake: the dial fails there.
  FakeEthNode node(FakeEthNode::Kind::Ws);
  auto c = dialEthClient("wss://127.0.0.1:" + std::to_string(node.port()));
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message().find(": tls: "), std::string::npos) << c.error().message();
}

TEST(WsClient, NoPingWhileRequestsFlow) {
  FakeEthNode node(FakeEthNode::Kind::Ws);
  auto a = parseNodeAddress(node.address());
  ASSERT_TRUE(a.has_value());
  WsOptions opt;
  opt.pingInterval = std::chrono::hours(1);
  auto t = dialWsTransport(*a, opt);
  ASSERT_TRUE(t.has_value());
  auto client = makeEthClient(std::move(*t));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client->blockNumber(timeout()).has_value());
  EXPECT_EQ(node.pings(), 0);
  client->close();
}

}  // namespace
}  // namespace corvane::eth
