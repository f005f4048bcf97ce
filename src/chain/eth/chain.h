#pragma once
// Ethereum as a chain of the transfer pipeline: the builders, the exchange JSON, the
// signed-transaction check and eth_sendRawTransaction against the current node.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "chain/chain.h"
#include "chain/eth/client.h"
#include "chain/eth/nonces.h"
#include "chain/eth/transaction.h"

namespace corvane::eth {

// The limit of one eth_sendRawTransaction from the pipeline, in place of the caller's.
inline constexpr std::chrono::milliseconds kEthSubmitTimeout{30000};

// The node set's current Ethereum client, read anew at each step that needs one; null
// when there is none.
using ClientSource = std::function<std::shared_ptr<EthClient>()>;

// A transaction the node accepted, as the receipt tracker is told of it.
struct Submitted {
  EthTx tx;  // as signed and sent
  std::string txHash;
  std::string sender;  // EIP-55 text
};
using SubmitWatcher = std::function<void(const Submitted&)>;

// The chain over `current`, which every step that needs a node reads anew. Every
// transaction it builds is for `chainId`; the check of the signed one compares it like
// every other field.
std::shared_ptr<chain::Chain> makeEthChain(ClientSource current, BigInt chainId = 1);

// The same with managed nonces: each build takes its nonce from `nonces` and holds the
// sender until the submission (or the end of the transfer). `nonces` may be null (the
// node's pending count, as above). `watch`, when set, is told of every accepted
// submission.
std::shared_ptr<chain::Chain> makeEthChain(ClientSource current, BigInt chainId,
                                           std::shared_ptr<NonceSource> nonces,
                                           SubmitWatcher watch);

}  // namespace corvane::eth
