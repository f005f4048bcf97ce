// Choosing the Ethereum node when a chain id is configured: every dialed node is asked
// eth_chainId, and one on another chain (or one that cannot say) is left out, logged
// with its address masked, and closed. Without a chain id no node is asked.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "chain/eth/jsonrpc.h"
#include "chain/eth/select.h"
#include "log/log.h"
#include "support/fake_eth_node.h"

namespace corvane::eth {
namespace {

using testsupport::FakeEthNode;

constexpr std::uint64_t kTestnet = 11155111;

struct Node {
  std::optional<std::uint64_t> chainId;  // nullopt: the node has no eth_chainId
  std::uint64_t height;
};

std::vector<std::unique_ptr<FakeEthNode>> httpNodes(const std::vector<Node>& spec) {
  std::vector<std::unique_ptr<FakeEthNode>> nodes;
  for (const auto& s : spec) {
    nodes.push_back(std::make_unique<FakeEthNode>(FakeEthNode::Kind::Http));
    nodes.back()->setHeight(s.height);
    if (s.chainId) nodes.back()->setResult("eth_chainId", eth::quantityText(*s.chainId));
  }
  return nodes;
}

// Each node's address with a password and a key in its path, which no log line may show.
std::vector<std::string> secretAddresses(const std::vector<std::unique_ptr<FakeEthNode>>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) {
    out.push_back("http://ops:hunter2@127.0.0.1:" + std::to_string(n->port()) + "/v3/apikey42");
  }
  return out;
}

int askedChainId(const FakeEthNode& node) {
  auto r = node.requests();
  return static_cast<int>(std::count_if(r.begin(), r.end(), [](const std::string& text) {
    return text.find("\"eth_chainId\"") != std::string::npos;
  }));
}

TEST(GetBestEthNodeOnChain, TableOfNodes) {
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    std::optional<std::uint64_t> want;  // index of the chosen node; nullopt: none
    int wrongChain;                     // "getBestEthNode: wrong chain" entries
    int unknown;                        // "getBestEthNode: chain id unknown" entries
  } const cases[] = {
      // The node on chain 1 is higher, and is still left out.
      {"HigherMainnetNodeLeftOut", {{1, 50}, {kTestnet, 10}}, 1, 1, 0},
      {"HighestOnTheChainWins", {{kTestnet, 10}, {1, 99}, {kTestnet, 12}}, 2, 1, 0},
      {"NoChainIdAnswerLeftOut", {{std::nullopt, 70}, {kTestnet, 5}}, 1, 0, 1},
      {"AllOnAnotherChain", {{1, 10}, {17000, 20}}, std::nullopt, 2, 0},
      {"OnChainButHeightZero", {{kTestnet, 0}}, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto nodes = httpNodes(c.nodes);
    log::Capture logs;
    auto best = getBestEthNode(secretAddresses(nodes), kTestnet);
    ASSERT_EQ(best.has_value(), c.want.has_value()) << (best ? "" : best.error().message());
    if (best) {
      EXPECT_EQ(best->height, c.nodes[*c.want].height);
    } else {
      EXPECT_EQ(best.error().message(), "no active eth node");
    }
    auto wrong = logs.withMessage("getBestEthNode: wrong chain");
    auto unknown = logs.withMessage("getBestEthNode: chain id unknown");
    EXPECT_EQ(static_cast<int>(wrong.size()), c.wrongChain);
    EXPECT_EQ(static_cast<int>(unknown.size()), c.unknown);
    for (const auto& e : wrong) {
      EXPECT_EQ(e.level, "WARN");
      EXPECT_EQ(e.fields.value("want", ""), std::to_string(kTestnet));
      EXPECT_NE(e.fields.value("chainId", ""), std::to_string(kTestnet));
    }
    for (const auto& e : wrong) unknown.push_back(e);
    for (const auto& e : unknown) {
      const std::string rpc = e.fields.value("rpc", "");
      EXPECT_NE(rpc.find("127.0.0.1:"), std::string::npos) << rpc;
      EXPECT_EQ(rpc.find("hunter2"), std::string::npos) << rpc;
      EXPECT_EQ(rpc.find("apikey42"), std::string::npos) << rpc;
      EXPECT_EQ(e.line.find("hunter2"), std::string::npos) << e.line;
    }
    // Every node was asked exactly once, and only the ones on the chain for a height.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(askedChainId(*nodes[i]), 1) << i;
      const bool onChain = c.nodes[i].chainId == kTestnet;
      auto r = nodes[i]->requests();
      const bool askedHeight = std::any_of(r.begin(), r.end(), [](const std::string& t) {
        return t.find("\"eth_blockNumber\"") != std::string::npos;
      });
      EXPECT_EQ(askedHeight, onChain) << i;
    }
    if (best) best->client->close();
  }
}

TEST(GetBestEthNodeOnChain, TheWrongChainEntryNamesBothIds) {
  auto nodes = httpNodes({{1, 50}, {kTestnet, 10}});
  log::Capture logs;
  auto best = getBestEthNode(secretAddresses(nodes), kTestnet);
  ASSERT_TRUE(best) << best.error().message();
  auto wrong = logs.withMessage("getBestEthNode: wrong chain");
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].fields.value("chainId", ""), "1");
  EXPECT_EQ(wrong[0].fields.value("want", ""), "11155111");
  best->client->close();
}

TEST(GetBestEthNodeOnChain, WithoutAChainIdNoNodeIsAsked) {
  auto nodes = httpNodes({{1, 50}, {kTestnet, 10}});
  log::Capture logs;
  auto best = getBestEthNode(secretAddresses(nodes));
  ASSERT_TRUE(best) << best.error().message();
  EXPECT_EQ(best->height, 50u);  // height alone decides, as always
  for (const auto& n : nodes) EXPECT_EQ(askedChainId(*n), 0);
  EXPECT_TRUE(logs.withMessage("getBestEthNode: wrong chain").empty());
  best->client->close();
}

TEST(GetBestEthNodeOnChain, ChainIdOneIsAskedToo) {
  // Configured explicitly, even the main network's id is checked.
  auto nodes = httpNodes({{kTestnet, 50}, {1, 10}});
  auto best = getBestEthNode(secretAddresses(nodes), 1);
  ASSERT_TRUE(best) << best.error().message();
  EXPECT_EQ(best->height, 10u);
  EXPECT_EQ(askedChainId(*nodes[0]), 1);
  best->client->close();
}

TEST(GetBestEthNodeOnChain, NothingDialedAsksNothing) {
  log::Capture logs;
  auto best = getBestEthNode({"127.0.0.1:8545"}, kTestnet);
  ASSERT_FALSE(best);
  EXPECT_EQ(best.error().message(), "no active eth node");
  EXPECT_EQ(logs.withMessage("getBestEthNode: bad rpc").size(), 1u);
  EXPECT_TRUE(logs.withMessage("getBestEthNode: chain id unknown").empty());
}

}  // namespace
}  // namespace corvane::eth
