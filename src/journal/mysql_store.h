#pragma once
// The journal in the ledger's database, over the ledger's connection pool. Safe for any
// number of concurrent callers, in one process or many.

#include <memory>

#include "journal/store.h"
#include "ledger/pool.h"

namespace corvane::journal {

class MysqlStore final : public Store {
 public:
  explicit MysqlStore(std::shared_ptr<ledger::ConnectionPool> pool) : pool_(std::move(pool)) {}

  Result<ClaimOutcome> claim(const Request& request) override;
  Status recordSigned(std::uint64_t key, const std::string& txHash, const std::string& signedTx,
                      std::optional<std::uint64_t> nonce) override;
  Result<bool> finish(std::uint64_t key, State from, State to, const Answer& answer,
                      bool ledgerWritten) override;
  Result<bool> release(std::uint64_t key) override;
  Status markLedgerWritten(std::uint64_t key) override;
  Status note(std::uint64_t key, const std::string& text, bool countAttempt) override;
  Result<std::optional<Entry>> findByKey(std::uint64_t key) override;
  Result<std::optional<Entry>> findById(const std::string& id) override;
  Result<std::optional<Entry>> findByHash(const std::string& txHash) override;
  Result<std::vector<Entry>> unresolved(unsigned quietSeconds) override;

 private:
  Result<std::optional<Entry>> findOne(const std::string& where, const std::string& value);

  std::shared_ptr<ledger::ConnectionPool> pool_;
};

// Brings the table up to date on a connection of `pool` and returns the store; the
// first failing statement is the error.
[[nodiscard]] Result<std::shared_ptr<MysqlStore>> openStore(
    std::shared_ptr<ledger::ConnectionPool> pool);

// The hex SHA-256 of an id: the journal's unique key for it.
std::string idKey(const std::string& id);

}  // namespace corvane::journal
