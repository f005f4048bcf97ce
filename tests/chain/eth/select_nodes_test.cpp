// Choosing the Ethereum node with the highest block, against in-process nodes.

#include <gtest/gtest.h>

#include <thread>

#include "chain/eth/select.h"
#include "log/log.h"
#include "support/fake_eth_node.h"
#include "support/wait.h"

namespace corvane::eth {
namespace {

using testsupport::eventually;
using testsupport::FakeEthNode;
using Json = FakeEthNode::Json;

std::vector<std::unique_ptr<FakeEthNode>> wsNodes(std::vector<std::uint64_t> heights) {
  std::vector<std::unique_ptr<FakeEthNode>> nodes;
  for (auto h : heights) {
    nodes.push_back(std::make_unique<FakeEthNode>(FakeEthNode::Kind::Ws));
    nodes.back()->setHeight(h);
  }
  return nodes;
}

std::vector<std::string> addresses(const std::vector<std::unique_ptr<FakeEthNode>>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->address());
  return out;
}

TEST(GetBestEthNode, HighestWinsAndTheOthersAreClosed) {
  auto nodes = wsNodes({10, 12, 11});
  auto best = getBestEthNode(addresses(nodes));
  ASSERT_TRUE(best.has_value()) << best.error().message();
  EXPECT_EQ(best->height, 12u);
  // The other connections are closed; the chosen one stays open and answers.
  EXPECT_TRUE(eventually([&] { return nodes[0]->connectionsOpen() == 0; }));
  EXPECT_TRUE(eventually([&] { return nodes[2]->connectionsOpen() == 0; }));
  EXPECT_EQ(nodes[1]->connectionsOpen(), 1);
  nodes[1]->setHeight(13);
  auto h = best->client->blockNumber(
      Context::withTimeout(Context::background(), std::chrono::seconds(5)));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, 13u);
  best->client->close();
}

TEST(GetBestEthNode, TableOfHeights) {
  struct Case {
    std::vector<std::uint64_t> heights;
    int want;  // index of the chosen node, -1 for "no active eth node"
    std::uint64_t height;
  } cases[] = {
      {{5, 5}, 0, 5}, {{3, 7, 7}, 1, 7},
      {{0}, -1, 0},   {{0, 0, 0}, -1, 0},
      {{0, 1}, 1, 1}, {{9}, 0, 9},
      {{1, 0}, 0, 1}, {{0xffffffffffffffffull, 1}, 0, 0xffffffffffffffffull},
  };
  for (const auto& c : cases) {
    auto nodes = wsNodes(c.heights);
    auto best = getBestEthNode(addresses(nodes));
    if (c.want < 0) {
      ASSERT_FALSE(best.has_value());
      EXPECT_EQ(best.error().message(), "no active eth node");
      for (auto& n : nodes) EXPECT_TRUE(eventually([&] { return n->connectionsOpen() == 0; }));
      continue;
    }
    ASSERT_TRUE(best.has_value()) << best.error().message();
    EXPECT_EQ(best->height, c.height);
    // The choice names the address it was opened from.
    EXPECT_EQ(best->address, nodes[c.want]->address());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (static_cast<int>(i) == c.want) {
        EXPECT_EQ(nodes[i]->connectionsOpen(), 1) << i;
      } else {
        EXPECT_TRUE(eventually([&] { return nodes[i]->connectionsOpen() == 0; })) << i;
      }
    }
    best->client->close();
  }
}

TEST(GetBestEthNode, EmptyList) {
  log::Capture logs;
  auto best = getBestEthNode({});
  ASSERT_FALSE(best.has_value());
  EXPECT_EQ(best.error().message(), "no active eth node");
  EXPECT_TRUE(logs.entries().empty());
}

TEST(GetBestEthNode, AddressesThatCannotBeDialedAreLoggedWithoutSecrets) {
  log::Capture logs;
  auto best = getBestEthNode({"127.0.0.1:8545", "/nonexistent/corvane/geth.ipc",
                              "ftp://user:hunter2@host/secret", "ws://127.0.0.1:1/key"});
  ASSERT_FALSE(best.has_value());
  EXPECT_EQ(best.error().message(), "no active eth node");
  auto bad = logs.withMessage("getBestEthNode: bad rpc");
  ASSERT_EQ(bad.size(), 4u);
  const char* want[] = {"127.0.0.1:8545", "/nonexistent/corvane/geth.ipc",
                        "ftp://user:xxxxx@host/xxxxx", "ws://127.0.0.1:1/xxxxx"};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_EQ(bad[i].level, "WARN");
    EXPECT_EQ(bad[i].logger, "server");
    EXPECT_EQ(bad[i].fields["rpc"], want[i]);
    EXPECT_EQ(bad[i].line.find("hunter2"), std::string::npos);
  }
  EXPECT_TRUE(logs.withMessage("getBestEthNode: bad client").empty());
}

TEST(GetBestEthNode, HttpHostsDownAreBadClients) {
  log::Capture logs;
  auto best = getBestEthNode({"http://127.0.0.1:1", "https://127.0.0.1:2/x"});
  ASSERT_FALSE(best.has_value());
  EXPECT_EQ(best.error().message(), "no active eth node");
  EXPECT_TRUE(logs.withMessage("getBestEthNode: bad rpc").empty());
  auto bad = logs.withMessage("getBestEthNode: bad client");
  ASSERT_EQ(bad.size(), 2u);
  for (const auto& e : bad) {
    EXPECT_EQ(e.level, "WARN");
    EXPECT_FALSE(e.fields["err"].get<std::string>().empty());
  }
}

TEST(GetBestEthNode, FailingQueriesAreSkipped) {
  log::Capture logs;
  FakeEthNode failing(FakeEthNode::Kind::Ws, [](const Json& r) {
    return std::optional<std::string>(FakeEthNode::errorReply(r, -32000, "syncing"));
  });
  FakeEthNode good(FakeEthNode::Kind::Http);
  good.setHeight(4);
  auto best = getBestEthNode({"bogus:1", failing.address(), good.address()});
  ASSERT_TRUE(best.has_value()) << best.error().message();
  EXPECT_EQ(best->height, 4u);
  ASSERT_EQ(logs.withMessage("getBestEthNode: bad rpc").size(), 1u);
  auto bad = logs.withMessage("getBestEthNode: bad client");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].fields["err"], "syncing");
  EXPECT_TRUE(eventually([&] { return failing.connectionsOpen() == 0; }));
}

TEST(GetBestEthNode, OneDeadlineCoversEveryQuery) {
  // The first node never answers and uses up the whole deadline, so the second, which
  // would answer at once, is not asked in time either.
  log::Capture logs;
  FakeEthNode silent(FakeEthNode::Kind::Ws,
                     [](const Json&) { return std::optional<std::string>(); });
  FakeEthNode ready(FakeEthNode::Kind::Ws);
  ready.setHeight(8);
  auto best = getBestEthNode({silent.address(), ready.address()});
  ASSERT_FALSE(best.has_value());
  EXPECT_EQ(best.error().message(), "no active eth node");
  auto bad = logs.withMessage("getBestEthNode: bad client");
  ASSERT_EQ(bad.size(), 2u);
  for (const auto& e : bad) EXPECT_EQ(e.fields["err"], "context deadline exceeded");
  EXPECT_TRUE(ready.requests().empty());
}

TEST(GetBestEthNode, DuplicatesAreDialedTwice) {
  FakeEthNode node(FakeEthNode::Kind::Ws);
  node.setHeight(3);
  auto best = getBestEthNode({node.address(), node.address()});
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->height, 3u);
  EXPECT_EQ(node.connectionsAccepted(), 2);
  EXPECT_TRUE(eventually([&] { return node.connectionsOpen() == 1; }));
  best->client->close();
}

}  // namespace
}  // namespace corvane::eth
