// Reading a TRON node's height and choosing the best of the configured nodes, against
// in-process nodes.

#include <gtest/gtest.h>

#include <atomic>

#include "chain/tron/grpc_client.h"
#include "chain/tron/select.h"
#include "log/log.h"
#include "support/fake_tron_node.h"

namespace corvane::tron {
namespace {

using testsupport::FakeTronNode;
using namespace std::chrono_literals;

TEST(ParseTronBlockNumber, Texts) {
  struct Case {
    std::string block;
    std::int64_t height;
    std::string error;  // empty: no error
  } cases[] = {
      {"Num:12345", 12345, ""},
      {"Num:12345,ID:00000000000030393f4c0c1b7c5dbd1d0fd52e2ed8ba4c7e5cbbf0b5e3f0b4c1", 12345, ""},
      {"Num:007", 7, ""},
      {"Num:8,ID:aa Num:9", 8, ""},
      {"", 0, ""},
      {"Num:", 0, ""},
      {"Num:,ID:ff", 0, ""},
      {"num:123", 0, ""},
      {"NUM:123", 0, ""},
      {"Num: 5", 0, ""},
      {"Num:,Num:5", 5, ""},  // the first match, not the first "Num:"
      {"xNum:42y", 42, ""},
      {"Num:0", 0, ""},
      {"Num:000000000000000000000000000001", 1, ""},
      {"Num:9223372036854775807", 9223372036854775807, ""},
      {"Num:9223372036854775808", 0,
       "tron block number: parsing \"9223372036854775808\": value out of range"},
      {"Num:99999999999999999999999,ID:1", 0,
       "tron block number: parsing \"99999999999999999999999\": value out of range"},
      {"Num:\xd9\xa3", 0, ""},  // a non-ASCII digit is no digit
  };
  for (const auto& c : cases) {
    auto got = parseTronBlockNumber(c.block);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.block << ": " << got.error().message();
      EXPECT_EQ(*got, c.height) << c.block;
    } else {
      ASSERT_FALSE(got) << c.block;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

class TronHeightTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node_.start()); }
  FakeTronNode node_;
};

TEST_F(TronHeightTest, ReadsTheNodesHeight) {
  node_.setHeight(98765);
  auto client = openTronClient(node_.address());
  ASSERT_TRUE(client);
  auto height = getTronBlockNumber(**client);
  ASSERT_TRUE(height) << height.error().message();
  EXPECT_EQ(*height, 98765);
}

TEST_F(TronHeightTest, PassesTheCallErrorOn) {
  node_.failCalls(grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  auto client = openTronClient(node_.address());
  ASSERT_TRUE(client);
  auto height = getTronBlockNumber(**client);
  ASSERT_FALSE(height);
  EXPECT_EQ(height.error().message(), "rpc error: code = Internal desc = boom");
}

// A real client that remembers whether it was closed.
class Watched : public TronClient {
 public:
  explicit Watched(std::shared_ptr<TronClient> inner) : inner_(std::move(inner)) {}
  Result<protocol::NodeInfo> getNodeInfo() override { return inner_->getNodeInfo(); }
  Result<protocol::TransactionExtention> createTransaction2(
      const protocol::TransferContract& c) override {
    return inner_->createTransaction2(c);
  }
  Result<protocol::TransactionExtention> triggerContract(
      const protocol::TriggerSmartContract& c) override {
    return inner_->triggerContract(c);
  }
  Result<protocol::Return> broadcastTransaction(const protocol::Transaction& tx) override {
    return inner_->broadcastTransaction(tx);
  }
  void close() override {
    ++closes;
    inner_->close();
  }
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<TronClient> inner_;
};

class TronSelectTest : public ::testing::Test {
 protected:
  // Nodes 0..n-1, running.
  void startNodes(int n) {
    for (int i = 0; i < n; ++i) {
      nodes_.push_back(std::make_unique<FakeTronNode>());
      ASSERT_TRUE(nodes_.back()->start());
    }
  }
  TronOpener opener() {
    return [this](const std::string& address) -> Result<std::shared_ptr<TronClient>> {
      auto client = openTronClient(address, 2s);
      if (!client) return client.error();
      auto watched = std::make_shared<Watched>(*client);
      opened_.push_back(watched);
      return std::shared_ptr<TronClient>(watched);
    };
  }
  std::vector<std::unique_ptr<FakeTronNode>> nodes_;
  std::vector<std::shared_ptr<Watched>> opened_;
};

TEST_F(TronSelectTest, HighestWinsTiesKeepTheEarlierOthersClosed) {
  startNodes(3);
  nodes_[0]->setHeight(100);
  nodes_[1]->setHeight(250);
  nodes_[2]->setHeight(250);
  log::Capture capture;
  auto choice =
      getBestTronNode({nodes_[0]->address(), nodes_[1]->address(), nodes_[2]->address()}, opener());
  ASSERT_TRUE(choice) << choice.error().message();
  EXPECT_EQ(choice->height, 250);
  ASSERT_EQ(opened_.size(), 3u);
  EXPECT_EQ(choice->client.get(), opened_[1].get());
  EXPECT_EQ(choice->address, nodes_[1]->address());
  EXPECT_EQ(opened_[0]->closes.load(), 1);
  EXPECT_EQ(opened_[1]->closes.load(), 0);
  EXPECT_EQ(opened_[2]->closes.load(), 1);
  // Queried one after another, each once.
  for (const auto& node : nodes_) EXPECT_EQ(node->calls(FakeTronNode::Method::GetNodeInfo), 1);
  // The chosen one is open and answers; the closed ones refuse.
  EXPECT_TRUE(choice->client->getNodeInfo());
  auto closed = opened_[0]->getNodeInfo();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), kTronClientClosedText);
  EXPECT_TRUE(capture.entries().empty());
}

TEST_F(TronSelectTest, NoHeightAndAFailingNodeGiveNoActiveNode) {
  startNodes(2);
  nodes_[0]->setBlockText("ID:00000000000000aa");
  nodes_[1]->failCalls(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down for maintenance"));
  log::Capture capture;
  auto choice = getBestTronNode({nodes_[0]->address(), nodes_[1]->address()}, opener());
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().message(), "no active tron node");
  auto bad = capture.withMessage("getBestTronNode: bad client");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].level, "WARN");
  EXPECT_EQ(bad[0].logger, "server");
  EXPECT_EQ(bad[0].fields,
            nlohmann::ordered_json(
                {{"err", "rpc error: code = Unavailable desc = down for maintenance"}}));
  EXPECT_EQ(capture.entries().size(), 1u);
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0]->closes.load(), 1);
  EXPECT_EQ(opened_[1]->closes.load(), 1);
}

TEST_F(TronSelectTest, HeightZeroNeverWins) {
  startNodes(2);
  nodes_[0]->setHeight(0);
  nodes_[1]->setBlockText("num:500");
  auto choice = getBestTronNode({nodes_[0]->address(), nodes_[1]->address()}, opener());
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().message(), "no active tron node");
  for (const auto& c : opened_) EXPECT_EQ(c->closes.load(), 1);
}

TEST_F(TronSelectTest, ASingleAnsweringNodeIsChosen) {
  startNodes(1);
  nodes_[0]->setHeight(1);
  auto choice = getBestTronNode({nodes_[0]->address()});
  ASSERT_TRUE(choice) << choice.error().message();
  EXPECT_EQ(choice->height, 1);
  EXPECT_TRUE(choice->client->getNodeInfo());
}

TEST_F(TronSelectTest, LaterHigherNodeWinsOverEarlierLower) {
  startNodes(3);
  nodes_[0]->setHeight(10);
  nodes_[1]->setHeight(9);
  nodes_[2]->setHeight(11);
  auto choice =
      getBestTronNode({nodes_[0]->address(), nodes_[1]->address(), nodes_[2]->address()}, opener());
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->height, 11);
  EXPECT_EQ(choice->client.get(), opened_[2].get());
}

TEST_F(TronSelectTest, UnreachableOutOfRangeAndBadAddressesAreLeftOut) {
  startNodes(3);
  nodes_[0]->stop();  // unreachable
  nodes_[1]->setBlockText("Num:9223372036854775808,ID:ff");
  nodes_[2]->setHeight(77);
  log::Capture capture;
  auto choice = getBestTronNode({nodes_[0]->address(), "not an address", nodes_[1]->address(),
                                 "user:hunter2@127.0.0.1:1", nodes_[2]->address()},
                                opener());
  ASSERT_TRUE(choice) << choice.error().message();
  EXPECT_EQ(choice->height, 77);

  auto badRpc = capture.withMessage("getBestTronNode: bad rpc");
  ASSERT_EQ(badRpc.size(), 2u);
  EXPECT_EQ(badRpc[0].fields, nlohmann::ordered_json({{"rpc", "not an address"}}));
  EXPECT_EQ(badRpc[1].fields, nlohmann::ordered_json({{"rpc", "user:xxxxx@127.0.0.1:1"}}));
  auto badClient = capture.withMessage("getBestTronNode: bad client");
  ASSERT_EQ(badClient.size(), 2u);
  EXPECT_TRUE(badClient[0].fields["err"].get<std::string>().starts_with(
      "rpc error: code = Unavailable desc = "))
      << badClient[0].line;
  EXPECT_EQ(badClient[1].fields["err"],
            "tron block number: parsing \"9223372036854775808\": value out of range");
  for (const auto& e : capture.entries()) {
    EXPECT_EQ(e.line.find("hunter2"), std::string::npos) << e.line;
  }
  ASSERT_EQ(opened_.size(), 3u);
  EXPECT_EQ(opened_[0]->closes.load(), 1);
  EXPECT_EQ(opened_[1]->closes.load(), 1);
  EXPECT_EQ(opened_[2]->closes.load(), 0);
}

TEST_F(TronSelectTest, HostWithoutPortIsACandidate) {
  // gRPC dials its default port for such an address: nothing listens there on loopback,
  // so the node is a bad client, not a bad address, and the other node is chosen.
  startNodes(1);
  nodes_[0]->setHeight(9);
  log::Capture capture;
  auto choice = getBestTronNode({"127.0.0.1", "[::1]", nodes_[0]->address()}, opener());
  ASSERT_TRUE(choice) << choice.error().message();
  EXPECT_EQ(choice->height, 9);
  EXPECT_TRUE(capture.withMessage("getBestTronNode: bad rpc").empty());
  EXPECT_EQ(capture.withMessage("getBestTronNode: bad client").size(), 2u);
  ASSERT_EQ(opened_.size(), 3u);
  EXPECT_EQ(opened_[0]->closes.load(), 1);
  EXPECT_EQ(opened_[1]->closes.load(), 1);
  EXPECT_EQ(choice->client.get(), opened_[2].get());
}

TEST_F(TronSelectTest, NodeThatLetsItsDeadlinePassIsABadClient) {
  startNodes(2);
  nodes_[0]->setBlocking(true);
  nodes_[1]->setHeight(5);
  TronOpener shortDeadline = [](const std::string& address) {
    return openTronClient(address, 300ms);
  };
  log::Capture capture;
  auto choice = getBestTronNode({nodes_[0]->address(), nodes_[1]->address()}, shortDeadline);
  nodes_[0]->setBlocking(false);
  ASSERT_TRUE(choice) << choice.error().message();
  EXPECT_EQ(choice->height, 5);
  auto bad = capture.withMessage("getBestTronNode: bad client");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_TRUE(
      bad[0].fields["err"].get<std::string>().starts_with("rpc error: code = DeadlineExceeded"))
      << bad[0].line;
}

TEST(TronSelect, EmptyListLogsNothing) {
  log::Capture capture;
  auto choice = getBestTronNode({});
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().message(), "no active tron node");
  EXPECT_TRUE(capture.entries().empty());
}

TEST(TronSelect, OnlyBadAddressesGiveNoActiveNode) {
  log::Capture capture;
  auto choice = getBestTronNode({"a b", "http://localhost:1"});
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().message(), "no active tron node");
  EXPECT_EQ(capture.withMessage("getBestTronNode: bad rpc").size(), 2u);
  EXPECT_TRUE(capture.withMessage("getBestTronNode: bad client").empty());
}

TEST(MaskTronAddress, SecretsNeverShow) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"127.0.0.1:50051", "127.0.0.1:50051"},
      {"grpc.trongrid.io:50051", "grpc.trongrid.io:50051"},
      {"", ""},
      {"user:pass@host:1", "user:xxxxx@host:1"},
      {"apikey@host:1", "xxxxx@host:1"},
      {"https://user:pass@host:1/secret/path?token=abc", "https://user:xxxxx@host:1/xxxxx"},
      {"host:1?key=abc", "host:1?xxxxx"},
      {"host:1/v1/abc", "host:1/xxxxx"},
      {"dns:///node.internal:50051", "dns:///node.internal:50051"},
      {"unix:/run/tron.sock", "unix:/run/tron.sock"},
      {"dns:///node:1?k=v", "dns:///node:1?xxxxx"},
      {"a:b@c:d@host:1", "a:xxxxx@host:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskTronAddress(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::tron
