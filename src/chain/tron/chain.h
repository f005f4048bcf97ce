#pragma once
// TRON as a chain of the transfer pipeline: the node builds, Sealwright signs, the
// signed raw data must be the built one, the current node accepts or refuses.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "chain/chain.h"
#include "chain/tron/client.h"

namespace corvane::tron {

// The node set's current TRON client, read anew at each step that needs one; null when
// there is none.
using ClientSource = std::function<std::shared_ptr<TronClient>()>;

// A transaction the node accepted, as the receipt tracker is told of it.
struct Submitted {
  std::string txHash;             // as the answer carries it
  std::string sender;             // base58 text
  std::int64_t expirationMs = 0;  // raw_data.expiration
};
using SubmitWatcher = std::function<void(const Submitted&)>;

// The chain over `current`, which every step that needs a node reads anew. `watch`, when
// set, is told of every accepted broadcast.
std::shared_ptr<chain::Chain> makeTronChain(ClientSource current, SubmitWatcher watch = {});

}  // namespace corvane::tron
