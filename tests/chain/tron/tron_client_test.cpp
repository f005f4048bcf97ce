// The Wallet client against an in-process node: per-call deadlines, close, concurrency,
// failure text and the addresses it opens.

#include <gtest/gtest.h>

#include <thread>

#include "chain/tron/grpc_client.h"
#include "support/fake_tron_node.h"

namespace corvane::tron {
namespace {

using testsupport::FakeTronNode;
using namespace std::chrono_literals;

class TronClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node_.start()); }
  std::shared_ptr<TronClient> open(std::chrono::milliseconds perCall = kTronCallTimeout) {
    auto client = openTronClient(node_.address(), perCall);
    EXPECT_TRUE(client) << (client ? "" : client.error().message());
    return client ? *client : nullptr;
  }
  FakeTronNode node_;
};

TEST_F(TronClientTest, ReadsNodeInfo) {
  node_.setHeight(4242);
  auto client = open();
  auto info = client->getNodeInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->block().starts_with("Num:4242,ID:")) << info->block();
}

TEST_F(TronClientTest, FailedCallReadsAsRpcError) {
  node_.failCalls(grpc::Status(grpc::StatusCode::UNAVAILABLE, "node is syncing"));
  auto client = open();
  auto info = client->getNodeInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "rpc error: code = Unavailable desc = node is syncing");
  auto ret = client->broadcastTransaction(protocol::Transaction{});
  ASSERT_FALSE(ret);
  EXPECT_EQ(ret.error().message(), "rpc error: code = Unavailable desc = node is syncing");
}

TEST_F(TronClientTest, BlockedCallEndsAtThePerCallDeadline) {
  auto client = open(300ms);
  node_.setBlocking(true);
  auto info = client->getNodeInfo();
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().message().starts_with("rpc error: code = DeadlineExceeded desc = "))
      << info.error().message();
  auto built = client->createTransaction2(protocol::TransferContract{});
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().message().starts_with("rpc error: code = DeadlineExceeded"));
  node_.setBlocking(false);
}

TEST_F(TronClientTest, EveryCallGetsAFreshDeadline) {
  auto client = open(300ms);
  // Older than one per-call deadline: a deadline fixed at opening would have passed.
  std::this_thread::sleep_for(600ms);
  for (int i = 0; i < 3; ++i) {
    auto info = client->getNodeInfo();
    ASSERT_TRUE(info) << info.error().message();
    std::this_thread::sleep_for(200ms);
  }
  auto seen = node_.callsSeen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& call : seen) {
    ASSERT_TRUE(call.deadline.has_value());
    // About perCall after the call was sent (the wire carries it as a relative timeout,
    // rounded up), not a deadline left over from opening or an earlier call.
    EXPECT_GT(*call.deadline - call.arrived, 0ms);
    EXPECT_LT(*call.deadline - call.arrived, 600ms);
  }
}

TEST_F(TronClientTest, CallsCarryTheDefaultDeadlineAndNoExtraMetadata) {
  auto client = open();
  ASSERT_TRUE(client->getNodeInfo());
  auto seen = node_.callsSeen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].deadline.has_value());
  EXPECT_LT(*seen[0].deadline - seen[0].arrived, kTronCallTimeout + 1s);
  EXPECT_GT(*seen[0].deadline - seen[0].arrived, 1s);
  for (const auto& [key, value] : seen[0].metadata) {
    // Only what the gRPC transport itself sends.
    EXPECT_TRUE(key == "user-agent" || key.starts_with("grpc-") || key.starts_with(":"))
        << key << ": " << value;
  }
}

TEST_F(TronClientTest, CloseMakesLaterCallsFail) {
  auto client = open();
  ASSERT_TRUE(client->getNodeInfo());
  client->close();
  std::vector<std::string> errors;
  auto a = client->getNodeInfo();
  auto b = client->createTransaction2(protocol::TransferContract{});
  auto c = client->triggerContract(protocol::TriggerSmartContract{});
  auto d = client->broadcastTransaction(protocol::Transaction{});
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  ASSERT_FALSE(c);
  ASSERT_FALSE(d);
  for (const auto& e : {a.error(), b.error(), c.error(), d.error()}) {
    EXPECT_EQ(e.message(), kTronClientClosedText);
  }
  client->close();  // a second close is harmless
  EXPECT_FALSE(client->getNodeInfo());
  EXPECT_EQ(node_.calls(FakeTronNode::Method::GetNodeInfo), 1);
}

TEST_F(TronClientTest, CloseLetsACallInFlightFinish) {
  auto client = open(2s);
  node_.setBlocking(true);
  Result<protocol::NodeInfo> inFlight = fail("not run");
  std::thread caller([&] { inFlight = client->getNodeInfo(); });
  while (node_.blockedNow() == 0) std::this_thread::sleep_for(5ms);
  client->close();
  node_.setBlocking(false);
  caller.join();
  EXPECT_TRUE(inFlight) << inFlight.error().message();
  EXPECT_FALSE(client->getNodeInfo());
}

TEST_F(TronClientTest, ConcurrentCalls) {
  node_.setHeight(7);
  auto client = open();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto info = client->getNodeInfo();
        if (info && info->block().starts_with("Num:7,")) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 200);
}

TEST_F(TronClientTest, UnreachableNodeFailsAsUnavailable) {
  auto client = open(2s);
  node_.stop();
  auto info = client->getNodeInfo();
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().message().starts_with("rpc error: code = Unavailable desc = "))
      << info.error().message();
}

TEST(TronClientOpen, TargetsItAcceptsAndRefuses) {
  // Opening starts connecting, so only targets that need no resolver and stay on this
  // machine are opened; names are judged by the same check openTronClient applies first,
  // without a channel, and the default endpoint only by its value (below).
  enum Open { kCheckOnly, kOpen };
  struct Case {
    std::string address;
    bool ok;
    Open open;
  } cases[] = {
      {"127.0.0.1:50051", true, kOpen},
      {"[::1]:50051", true, kOpen},
      {"ipv4:127.0.0.1:50051", true, kOpen},
      {"ipv6:[::1]:50051", true, kOpen},
      {"unix:/tmp/corvane-no-tron.sock", true, kOpen},
      {"localhost:1", true, kCheckOnly},
      {"grpc.trongrid.io:50051", true, kCheckOnly},
      {"node-1.internal_net:65535", true, kCheckOnly},
      {"dns:///localhost:50051", true, kCheckOnly},
      // gRPC takes a host without a port and dials its default port.
      {"localhost", true, kCheckOnly},
      {"127.0.0.1", true, kOpen},
      {"[::1]", true, kOpen},
      // Refused before any channel exists, so opening them reaches nothing.
      {" 127.0.0.1:50051", false, kOpen},
      {"127.0.0.1:50051 ", false, kOpen},
      {"127.0.0.1:50051\n", false, kOpen},
      {"local host:1", false, kOpen},
      {"localhost:", false, kOpen},
      {":50051", false, kOpen},
      {"localhost:0", false, kOpen},
      {"localhost:65536", false, kOpen},
      {"localhost:5005a", false, kOpen},
      {"user:secret@localhost:50051", false, kOpen},
      {"http://localhost:50051", false, kOpen},
      {"localhost:50051/path", false, kOpen},
      {"[::1]50051", false, kOpen},
      {"[zz]:1", false, kOpen},
      {"dns:", false, kOpen},
      {"-bad:1", false, kOpen},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(checkTronTarget(c.address)), c.ok) << "'" << c.address << "'";
    if (c.open == kCheckOnly) continue;
    auto client = openTronClient(c.address);
    EXPECT_EQ(client.has_value(), c.ok) << "'" << c.address << "'";
    if (client) {
      EXPECT_NE(*client, nullptr);
      (*client)->close();
    }
  }
}

TEST(TronClientOpen, DefaultEndpointIsTronGrid) {
  EXPECT_EQ(kDefaultTronEndpoint, "grpc.trongrid.io:50051");
  EXPECT_TRUE(checkTronTarget(kDefaultTronEndpoint));
  EXPECT_FALSE(checkTronTarget(""));
}

}  // namespace
}  // namespace corvane::tron
