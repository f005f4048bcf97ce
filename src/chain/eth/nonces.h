#pragma once
// Managed nonces: the nonce of a transfer is taken from a NonceSource instead of the
// node's pending count alone, so that transfers from one sender in flight at once get
// consecutive nonces. A lease holds its sender for the build-sign-submit span: transfers
// from that sender wait for it, transfers from other senders do not.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "chain/eth/address.h"
#include "chain/eth/client.h"
#include "common/context.h"
#include "common/result.h"

namespace corvane::eth {

// One nonce, held until the lease ends. A lease that ends without used() gives its nonce
// back: the next transfer of the sender gets it again, so a transaction that never
// reached the node leaves no gap.
class NonceLease {
 public:
  virtual ~NonceLease() = default;
  virtual std::uint64_t nonce() const = 0;
  // The node accepted the transaction with this nonce (or may have: its answer was
  // lost). The nonce stays taken while the transfer is live.
  virtual void used(const std::string& txHash) = 0;
  // The node refused the transaction in a way that shows its view of the sender differs
  // from ours (see showsNonceMismatch): the nonce is set aside, and the next allocation
  // starts again from what the node says.
  virtual void resync(const std::string& refusal) = 0;
};

class NonceSource {
 public:
  virtual ~NonceSource() = default;
  // Waits for the sender to be free, then allocates: the larger of the node's pending
  // count and one past the highest nonce still live for the sender.
  [[nodiscard]] virtual Result<std::unique_ptr<NonceLease>> take(const Context& ctx,
                                                                 EthClient& client,
                                                                 const Address& sender) = 0;
};

// "nonce too low", "already known", "replacement transaction underpriced" (any letter
// case, anywhere in the text): refusals that mean the node already has a transaction with
// this nonce, or has passed it.
bool showsNonceMismatch(std::string_view refusal);

}  // namespace corvane::eth
