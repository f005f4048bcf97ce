#pragma once
// Ethereum as a chain of the transfer pipeline: the builders, the exchange JSON, the
// signed-transaction check and eth_sendRawTransaction against the current node.

#include <chrono>
#include <functional>
#include <memory>

#include "chain/chain.h"
#include "chain/eth/client.h"

namespace corvane::eth {

// The limit of one eth_sendRawTransaction from the pipeline, in place of the caller's.
inline constexpr std::chrono::milliseconds kEthSubmitTimeout{30000};

// The node set's current Ethereum client, read anew at each step that needs one; null
// when there is none.
using ClientSource = std::function<std::shared_ptr<EthClient>()>;

// The chain over `current`, which every step that needs a node reads anew. Every
// transaction it builds is for `chainId`; the check of the signed one compares it like
// every other field.
std::shared_ptr<chain::Chain> makeEthChain(ClientSource current, BigInt chainId = 1);

}  // namespace corvane::eth
