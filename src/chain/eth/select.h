#pragma once
// Choosing the Ethereum node with the highest block among the configured addresses.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/eth/client.h"
#include "chain/select.h"
#include "common/result.h"

namespace corvane::eth {

using EthNodeChoice = chain::NodeChoice<EthClient, std::uint64_t>;

// Every candidate but the returned one is closed before it returns. Fails with
// "no active eth node".
[[nodiscard]] Result<EthNodeChoice> getBestEthNode(const std::vector<std::string>& ethRpcAddrs);

}  // namespace corvane::eth
