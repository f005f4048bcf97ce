#pragma once
// Managed Ethereum nonces kept in the ledger's database. An allocation runs in one
// database transaction that holds the sender's row of corvane_nonce_sender locked
// (SELECT ... FOR UPDATE) from the allocation to the submission: a second allocation for
// that sender, in this process or another on the same database server, waits for it.
// Within one process, callers for one sender queue on a mutex first, so a burst holds
// one database connection per sender, not one per call.
//
// With the transfer journal on, the signed transaction's nonce is written with the
// journal's record of it, ahead of the broadcast (heldNonce tells the pipeline which
// nonce that is), and an allocation counts the nonces of entries still `signed` as live:
// a process that dies between that record and the node's answer loses its transaction
// here, but not its nonce. Recovery's outcome settles it: the nonce of an entry that
// reached the chain is recorded live (keepSent), one that provably did not ends `failed`
// and its nonce is free again.
//
// The promise holds wherever every process takes its row locks on one server: a single
// MariaDB server, or a Galera cluster written through one node at a time (a
// single-writer endpoint). Row locks are local to a Galera node: processes writing on
// different nodes at once are not ordered by them.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chain/eth/nonces.h"
#include "ledger/pool.h"

namespace corvane::tracking {

// The nonces of the leases of this process, by sender key.
struct HeldNonces {
  std::mutex mu;
  std::map<std::string, std::uint64_t> bySender;
};

class MysqlNonceSource final : public eth::NonceSource,
                               public std::enable_shared_from_this<MysqlNonceSource> {
 public:
  // `journal`: the transfer journal's table is in the same database and its `signed`
  // entries hold their nonces.
  explicit MysqlNonceSource(std::shared_ptr<ledger::ConnectionPool> pool, bool journal = false)
      : pool_(std::move(pool)), journal_(journal) {}

  Result<std::unique_ptr<eth::NonceLease>> take(const Context& ctx, eth::EthClient& client,
                                                const eth::Address& sender) override;

  // The transaction with this nonce is gone from the chain and the node's pool (the
  // tracker saw it dropped): the nonce may be given again.
  [[nodiscard]] Status forget(const std::string& sender, std::uint64_t nonce);

  // A transaction with this nonce is on the chain though no lease of ours recorded it (a
  // process died before the node's answer, and recovery broadcast it again): the nonce
  // stays out of later allocations, as a sent transfer's does.
  [[nodiscard]] Status keepSent(const eth::Address& sender, std::uint64_t nonce,
                                const std::string& txHash);

  // The nonce of the sender's lease of this process, while it lives: the one transfer of
  // the sender this process is building, signing or submitting. nullopt without one.
  std::optional<std::uint64_t> heldNonce(const eth::Address& sender);

 private:
  std::shared_ptr<std::timed_mutex> senderMutex(const std::string& sender);
  // The highest nonce held by the journal's `signed` entries of the sender.
  [[nodiscard]] Result<std::optional<std::uint64_t>> journalHighest(ledger::Connection& conn,
                                                                    const eth::Address& sender);

  std::shared_ptr<ledger::ConnectionPool> pool_;
  const bool journal_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::timed_mutex>> senders_;
  std::shared_ptr<HeldNonces> held_ = std::make_shared<HeldNonces>();
};

// The text a sender is stored under: "0x" and 40 lower-case hex digits.
std::string senderKey(const eth::Address& sender);

}  // namespace corvane::tracking
