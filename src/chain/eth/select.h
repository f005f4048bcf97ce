#pragma once
// Choosing the Ethereum node with the highest block among the configured addresses.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/eth/client.h"
#include "chain/select.h"
#include "common/result.h"

namespace corvane::eth {

using EthNodeChoice = chain::NodeChoice<EthClient, std::uint64_t>;

// Every candidate but the returned one is closed before it returns. Fails with
// "no active eth node". With `chainId` set, each dialed node is first asked eth_chainId
// (under the same one deadline as the heights) and one that reports another chain, or
// cannot say, is left out and logged; without it no such call is made. Each client is
// dialed with `batch` (EthClientOptions).
[[nodiscard]] Result<EthNodeChoice> getBestEthNode(
    const std::vector<std::string>& ethRpcAddrs,
    std::optional<std::uint64_t> chainId = std::nullopt, bool batch = false);

}  // namespace corvane::eth
