#pragma once
// The transfer pipeline: what happens to a request after it passed the checks, as one
// straight line over the request's chain: the sender check with Sealwright, the coin's
// row in the asset table, build against the current node, sign, read the signed text
// back, check it, submit to the node current then, record the ledger row, answer. Every
// outcome is an answer; no failure writes a log entry.

#include <cstdint>
#include <memory>
#include <vector>

#include "chain/chain.h"
#include "common/context.h"
#include "ledger/ledger.h"
#include "transfer/answer.h"
#include "transfer/checks.h"
#include "transfer/sealwright.h"

namespace corvane::transfer {

class NodeSet;

class Pipeline {
 public:
  // One chain per network. All are shared by every call and safe for concurrent use.
  // `assets` says which coin moves on which network by which contract (the main
  // networks' unless configured otherwise).
  Pipeline(std::vector<std::shared_ptr<chain::Chain>> chains,
           std::shared_ptr<SealwrightClient> sealwright, std::shared_ptr<ledger::Ledger> ledger,
           chain::AssetTable assets = chain::AssetTable());

  // The transaction hash text of a transfer that reached its chain, or why not.
  [[nodiscard]] Outcome transfer(const Context& ctx, const CheckedTransfer& t) const;

 private:
  chain::Chain* chainFor(chain::Network network) const;
  [[nodiscard]] Result<std::string, TransferError> sign(const Context& ctx,
                                                        const CheckedTransfer& t,
                                                        const std::string& tx) const;
  void record(const CheckedTransfer& t, const std::string& txHash) const;

  std::vector<std::shared_ptr<chain::Chain>> chains_;
  std::shared_ptr<SealwrightClient> sealwright_;
  std::shared_ptr<ledger::Ledger> ledger_;
  const chain::AssetTable assets_;
};

// The two chains over the node set's current clients; Ethereum transactions are built for
// `ethChainId`.
std::vector<std::shared_ptr<chain::Chain>> chainsOver(std::shared_ptr<const NodeSet> nodes,
                                                      std::uint64_t ethChainId = 1);

}  // namespace corvane::transfer
