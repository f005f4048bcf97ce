#pragma once
// Managed Ethereum nonces kept in the ledger's database. An allocation runs in one
// database transaction that holds the sender's row of corvane_nonce_sender locked
// (SELECT ... FOR UPDATE) from the allocation to the submission: a second allocation for
// that sender, in this process or another on the same database server, waits for it.
// Within one process, callers for one sender queue on a mutex first, so a burst holds
// one database connection per sender, not one per call.
//
// The promise holds wherever every process takes its row locks on one server: a single
// MariaDB server, or a Galera cluster written through one node at a time (a
// single-writer endpoint). Row locks are local to a Galera node: processes writing on
// different nodes at once are not ordered by them.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "chain/eth/nonces.h"
#include "ledger/pool.h"

namespace corvane::tracking {

class MysqlNonceSource final : public eth::NonceSource,
                               public std::enable_shared_from_this<MysqlNonceSource> {
 public:
  explicit MysqlNonceSource(std::shared_ptr<ledger::ConnectionPool> pool)
      : pool_(std::move(pool)) {}

  Result<std::unique_ptr<eth::NonceLease>> take(const Context& ctx, eth::EthClient& client,
                                                const eth::Address& sender) override;

  // The transaction with this nonce is gone from the chain and the node's pool (the
  // tracker saw it dropped): the nonce may be given again.
  [[nodiscard]] Status forget(const std::string& sender, std::uint64_t nonce);

 private:
  std::shared_ptr<std::timed_mutex> senderMutex(const std::string& sender);

  std::shared_ptr<ledger::ConnectionPool> pool_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::timed_mutex>> senders_;
};

// The text a sender is stored under: "0x" and 40 lower-case hex digits.
std::string senderKey(const eth::Address& sender);

}  // namespace corvane::tracking
