#pragma once
// Which networks this deployment works on: the Ethereum chain id and the token contracts,
// read from the configuration and checked once at start-up, then handed by value to the
// node selection, the chains and the pipeline.

#include <cstdint>
#include <optional>

#include "chain/asset.h"
#include "common/result.h"
#include "conf/conf.h"

namespace corvane::transfer {

struct Networks {
  // Set: every Ethereum node must report it (eth_chainId) to be chosen. Unset: chain id
  // 1, and no node is asked.
  std::optional<std::uint64_t> ethChainId;
  chain::AssetTable assets;

  // The chain id transactions are built for.
  std::uint64_t ethChainIdOrMainnet() const { return ethChainId.value_or(1); }
};

// The configured contracts read strictly in their chain's address form (Ethereum: "0x"
// and 40 hex digits, mixed case only with the right EIP-55 checksum; TRON: Base58Check
// starting with "T"), never the zero address, and the two tokens of a chain never on one
// contract. An empty key keeps the main network's contract. The error names the key.
[[nodiscard]] Result<Networks> networksFrom(const conf::Conf& c);

}  // namespace corvane::transfer
