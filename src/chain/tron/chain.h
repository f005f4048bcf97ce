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

class TronChain final : public chain::Chain {
 public:
  explicit TronChain(ClientSource current) : current_(std::move(current)) {}

  chain::Network network() const override { return chain::Network::Tron; }
  Result<std::unique_ptr<chain::Tx>> build(const chain::Asset& asset, const chain::Account& from,
                                           const chain::Account& to, const BigInt& amount) override;
  Result<std::string> exchangeText(const chain::Tx& built) const override;
  Result<std::unique_ptr<chain::Tx>> readSigned(std::string_view text) const override;
  Status checkSigned(const chain::Tx& built, const chain::Tx& signedTx,
                     const chain::Account& sender) const override;
  Status submit(const Context& ctx, const chain::Tx& signedTx) override;
  std::string hashText(const chain::Tx& built, const chain::Tx& signedTx) const override;

 private:
  ClientSource current_;
};

}  // namespace corvane::tron
