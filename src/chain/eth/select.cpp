#include "chain/eth/select.h"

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
  // One deadline for every query of this selection, not one per node.
  const Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  return chain::selectHighest<EthClient, std::uint64_t>(
      std::move(candidates), [&ctx](EthClient& c) { return c.blockNumber(ctx); },
      "getBestEthNode: bad client", "no active eth node");
}

}  // namespace corvane::eth
