#include "chain/eth/select.h"

#include <chrono>
#include <utility>

#include "log/log.h"

namespace corvane::eth {

namespace {

struct Dialed {
  std::shared_ptr<EthClient> client;
  std::string address;
};

// The candidates on `want`; the others are logged (their address masked) and closed.
std::vector<Dialed> onChain(std::vector<Dialed> dialed, std::uint64_t want, const Context& ctx) {
  std::vector<Dialed> kept;
  for (auto& d : dialed) {
    auto id = d.client->chainId(ctx);
    if (!id) {
      log::warn(log::serverLog(), "getBestEthNode: chain id unknown",
                {{"rpc", redactedUrl(d.address)}, {"err", id.error().message()}});
      d.client->close();
    } else if (*id != want) {
      // Building on this node would make a transaction for another network.
      log::warn(log::serverLog(), "getBestEthNode: wrong chain",
                {{"rpc", redactedUrl(d.address)},
                 {"chainId", id->str()},
                 {"want", std::to_string(want)}});
      d.client->close();
    } else {
      kept.push_back(std::move(d));
    }
  }
  return kept;
}

}  // namespace

Result<EthNodeChoice> getBestEthNode(const std::vector<std::string>& ethRpcAddrs,
                                     std::optional<std::uint64_t> chainId, bool batch) {
  std::vector<Dialed> dialed;
  for (const auto& address : ethRpcAddrs) {
    auto c = dialEthClient(address, batch);
    if (!c) {
      log::warn(log::serverLog(), "getBestEthNode: bad rpc",
                {{"rpc", redactedUrl(address)}, {"err", c.error().message()}});
      continue;
    }
    dialed.push_back({std::move(*c), address});
  }
  // One deadline for every query of this selection, not one per node.
  const Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  if (chainId) dialed = onChain(std::move(dialed), *chainId, ctx);
  std::vector<std::shared_ptr<EthClient>> candidates;
  std::vector<std::string> opened;  // the address of each candidate
  for (auto& d : dialed) {
    candidates.push_back(std::move(d.client));
    opened.push_back(std::move(d.address));
  }
  auto choice = chain::selectHighest<EthClient, std::uint64_t>(
      candidates, [&ctx](EthClient& c) { return c.blockNumber(ctx); }, "getBestEthNode: bad client",
      "no active eth node");
  if (choice) choice->address = chain::addressOf(candidates, opened, choice->client);
  return choice;
}

}  // namespace corvane::eth
