#pragma once
// Choosing the Ethereum node with the highest block among the configured addresses.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/eth/client.h"
#include "common/result.h"

namespace corvane::eth {

struct EthNodeChoice {
  std::shared_ptr<EthClient> client;
  std::uint64_t height = 0;
};

// Every candidate but the returned one is closed before it returns. Fails with
// "no active eth node".
[[nodiscard]] Result<EthNodeChoice> getBestEthNode(const std::vector<std::string>& ethRpcAddrs);

}  // namespace corvane::eth
