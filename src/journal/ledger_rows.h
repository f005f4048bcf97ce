#pragma once
// What the journal needs of the ledger table: whether a transfer's row exists, writing
// one that is missing, and reading rows back for the status call. MysqlLedgerRows reads
// corvane_transaction over the ledger's pool and writes through the ledger's own insert,
// so that a row recovery writes is exactly the row the transfer path would have written.

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "ledger/ledger.h"
#include "ledger/pool.h"
#include "ledger/record.h"

namespace corvane::journal {

// A ledger row as the status call shows it.
struct LedgerRow {
  std::string id;
  std::string network;
  std::string coin;
  std::string from;
  std::string to;
  std::string amount;
  std::string txHash;
  std::string createdAt;  // as stored: the process's local wall-clock time
};

class LedgerRows {
 public:
  virtual ~LedgerRows() = default;
  [[nodiscard]] virtual Result<bool> has(const std::string& txHash) = 0;
  [[nodiscard]] virtual Status insert(ledger::TransferRecord& record) = 0;
  // The first row with this request id, or with this hash.
  [[nodiscard]] virtual Result<std::optional<LedgerRow>> findById(const std::string& id) = 0;
  [[nodiscard]] virtual Result<std::optional<LedgerRow>> findByHash(const std::string& txHash) = 0;
};

class MysqlLedgerRows final : public LedgerRows {
 public:
  MysqlLedgerRows(std::shared_ptr<ledger::ConnectionPool> pool,
                  std::shared_ptr<ledger::Ledger> ledger)
      : pool_(std::move(pool)), ledger_(std::move(ledger)) {}

  Result<bool> has(const std::string& txHash) override;
  Status insert(ledger::TransferRecord& record) override;
  Result<std::optional<LedgerRow>> findById(const std::string& id) override;
  Result<std::optional<LedgerRow>> findByHash(const std::string& txHash) override;

 private:
  Result<std::optional<LedgerRow>> findOne(const char* where, const std::string& value);

  std::shared_ptr<ledger::ConnectionPool> pool_;
  std::shared_ptr<ledger::Ledger> ledger_;
};

}  // namespace corvane::journal
