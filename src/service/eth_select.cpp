/*
 * Dials each configured address, asks the nodes that dialled for their block number one after
 * another, and keeps the highest. Addresses that fail to dial or to answer are logged and skipped,
 * so the selection fails only when no node reports a height above zero.
 */
#include "service/eth_select.h"

#include <chrono>

#include "log/log.h"

namespace corvane::eth {

Result<EthNodeChoice> getBestEthNode(const std::vector<std::string>& ethRpcAddrs) {
  std::vector<std::shared_ptr<EthClient>> candidates;
  for (const auto& address : ethRpcAddrs) {
    auto c = dialEthClient(address);
    if (!c) {
      log::warn(log::serverLog(), "getBestEthNode: bad rpc",
                {{"rpc", redactedUrl(address)}, {"err", c.error().message()}});
      continue;
    }
    candidates.push_back(std::move(*c));
  }
  if (candidates.empty()) return fail("no active eth node");

  // One deadline for every query of this selection, not one per node.
  Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  std::uint64_t best = 0;
  std::optional<std::size_t> bestIndex;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto height = candidates[i]->blockNumber(ctx);
    if (!height) {
      log::warn(log::serverLog(), "getBestEthNode: bad client",
                {{"err", height.error().message()}});
      continue;
    }
    // Strictly greater, so a tie keeps the earlier address and a node at height 0 is not chosen:
    // heights 100, 105, 105 pick index 1.
    if (best < *height) {
      best = *height;
      bestIndex = i;
    }
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!bestIndex || i != *bestIndex) candidates[i]->close();
  }
  if (!bestIndex) return fail("no active eth node");
  return EthNodeChoice{candidates[*bestIndex], best};
}

}  // namespace corvane::eth
