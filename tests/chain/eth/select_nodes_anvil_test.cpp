// Node selection against real nodes (anvil).

#include <gtest/gtest.h>

#include "chain/eth/select.h"
#include "log/log.h"
#include "support/anvil.h"

namespace corvane::eth {
namespace {

TEST(GetBestEthNodeAnvil, PicksTheNodeOverEachTransport) {
  CORVANE_ANVIL_ENV(env);
  auto want = testsupport::ethBlockNumber(env.http);
  ASSERT_TRUE(want.has_value()) << want.error().message();
  for (const auto& address : {env.http, env.ws, env.ipc}) {
    auto best = getBestEthNode({address});
    ASSERT_TRUE(best.has_value()) << address << ": " << best.error().message();
    EXPECT_EQ(best->height, *want) << address;
    ASSERT_TRUE(
        best->client
            ->latestHeader(Context::withTimeout(Context::background(), std::chrono::seconds(10)))
            .has_value());
    best->client->close();
  }
}

TEST(GetBestEthNodeAnvil, BadAddressesAreSkipped) {
  CORVANE_ANVIL_ENV(env);
  log::Capture logs;
  auto best = getBestEthNode({"127.0.0.1:1", env.ipc + ".missing", env.ws});
  ASSERT_TRUE(best.has_value()) << best.error().message();
  EXPECT_GT(best->height, 0u);
  EXPECT_EQ(logs.withMessage("getBestEthNode: bad rpc").size(), 2u);
  best->client->close();
}

TEST(GetBestEthNodeAnvil, ThreeNodesAtDifferentHeights) {
  CORVANE_ANVIL_ENV(env);
  ASSERT_FALSE(env.bin.empty()) << "CORVANE_ANVIL_BIN is not set (scripts/test sets it)";
  testsupport::AnvilProcess nodes[3];
  const std::uint64_t heights[] = {10, 12, 11};
  std::vector<std::string> addresses;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(nodes[i].start(env.bin).has_value());
    ASSERT_TRUE(testsupport::anvilMine(nodes[i].http(), heights[i]).has_value());
    addresses.push_back(i == 1 ? nodes[i].ipc() : nodes[i].ws());
  }
  auto best = getBestEthNode(addresses);
  ASSERT_TRUE(best.has_value()) << best.error().message();
  EXPECT_EQ(best->height, 12u);
  // The chosen client is the second node's: mining there moves its answer.
  ASSERT_TRUE(testsupport::anvilMine(nodes[1].http(), 1).has_value());
  auto h = best->client->blockNumber(
      Context::withTimeout(Context::background(), std::chrono::seconds(10)));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, 13u);
  best->client->close();
}

}  // namespace
}  // namespace corvane::eth
