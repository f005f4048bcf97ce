#pragma once
// The transfer pipeline: what happens to a request after it passed the checks, as one
// straight line over the request's chain: the sender check with Sealwright, the coin's
// row in the asset table, build against the current node, sign, read the signed text
// back, check it, submit to the node current then, record the ledger row, answer. Every
// outcome is an answer; no failure writes a log entry.
//
// With the transfer journal the same line has three more stops: the id is claimed before
// the first Sealwright call (a repeated id is answered from the journal, nothing sent),
// the signed transaction is written ahead of its submission (no write, no submission),
// and the outcome is written last. Without it those stops let every call through.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "chain/chain.h"
#include "chain/eth/chain.h"
#include "chain/tron/chain.h"
#include "common/context.h"
#include "journal/recovery.h"
#include "journal/trail.h"
#include "ledger/ledger.h"
#include "transfer/answer.h"
#include "transfer/checks.h"
#include "transfer/sealwright.h"

namespace corvane::transfer {

class NodeSet;

// The managed nonce this process holds for an Ethereum sender's transfer now being made;
// nullopt when nonces are not managed.
using HeldNonce = std::function<std::optional<std::uint64_t>(const chain::Account& from)>;

class Pipeline {
 public:
  // One chain per network. All are shared by every call and safe for concurrent use.
  // `assets` says which coin moves on which network by which contract (the main
  // networks' unless configured otherwise). `journal` null: the journal is off.
  // `heldNonce` (managed nonces): the journal records an Ethereum transfer's nonce with its
  // signed bytes.
  Pipeline(std::vector<std::shared_ptr<chain::Chain>> chains,
           std::shared_ptr<SealwrightClient> sealwright, std::shared_ptr<ledger::Ledger> ledger,
           chain::AssetTable assets = chain::AssetTable(),
           std::shared_ptr<journal::Gate> journal = nullptr, HeldNonce heldNonce = {});

  // The transaction hash text of a transfer that reached its chain, or why not.
  [[nodiscard]] Outcome transfer(const Context& ctx, const CheckedTransfer& t) const;

 private:
  [[nodiscard]] Outcome run(const Context& ctx, const CheckedTransfer& t,
                            journal::Trail& trail) const;
  [[nodiscard]] Result<std::string, TransferError> sign(const Context& ctx,
                                                        const CheckedTransfer& t,
                                                        const std::string& tx) const;
  // Whether the row was written.
  bool record(const CheckedTransfer& t, const std::string& txHash) const;

  std::vector<std::shared_ptr<chain::Chain>> chains_;
  std::shared_ptr<SealwrightClient> sealwright_;
  std::shared_ptr<ledger::Ledger> ledger_;
  const chain::AssetTable assets_;
  std::shared_ptr<journal::Gate> journal_;
  HeldNonce heldNonce_;
};

// The transfer as the journal keeps it: network and coin as sent, addresses normalized,
// the amount as written.
journal::Request journalRequest(const CheckedTransfer& t);

// What recovery asks of the chains: the current node of the entry's network, which
// must answer within `perCall`.
std::shared_ptr<journal::ChainView> chainViewOver(std::vector<std::shared_ptr<chain::Chain>> chains,
                                                  std::chrono::milliseconds perCall);

// What the chains are given beyond their nodes when managed nonces or receipt tracking
// are on; all empty (the default) when both are off.
struct ChainExtras {
  std::shared_ptr<eth::NonceSource> ethNonces;
  HeldNonce heldNonce;  // for the Pipeline, with ethNonces
  eth::SubmitWatcher ethWatch;
  tron::SubmitWatcher tronWatch;
};

// The two chains over the node set's current clients; Ethereum transactions are built for
// `ethChainId`.
std::vector<std::shared_ptr<chain::Chain>> chainsOver(std::shared_ptr<const NodeSet> nodes,
                                                      std::uint64_t ethChainId = 1,
                                                      const ChainExtras& extras = {});

}  // namespace corvane::transfer
