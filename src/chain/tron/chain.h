#pragma once
// TRON as a chain of the transfer pipeline: the node builds, Sealwright signs, the
// signed raw data must be the built one, the current node accepts or refuses.

#include <functional>
#include <memory>

#include "chain/chain.h"
#include "chain/tron/client.h"

namespace corvane::tron {

// The node set's current TRON client, read anew at each step that needs one; null when
// there is none.
using ClientSource = std::function<std::shared_ptr<TronClient>()>;

// The chain over `current`, which every step that needs a node reads anew.
std::shared_ptr<chain::Chain> makeTronChain(ClientSource current);

}  // namespace corvane::tron
