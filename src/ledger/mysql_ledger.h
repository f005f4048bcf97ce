#pragma once
// The ledger on a MariaDB/MySQL server: MysqlLedger owns the connection pool; opening
// connects at once and brings corvane_transaction up to date; insert writes one row.
// Safe for any number of concurrent callers; it writes no log line.

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "conf/conf.h"
#include "ledger/connection.h"
#include "ledger/ledger.h"
#include "ledger/pool.h"
#include "ledger/record.h"
#include "ledger/version.h"

namespace corvane::ledger {

struct Options {
  // Bounds on a hung or unreachable server, so that no transfer waits on it forever.
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  // Idle connections kept for the next inserts: as many as the busiest bursts measured
  // (256 transfers in flight), so that a burst does not open and close a connection per
  // insert; each is closed after a minute unused.
  std::size_t maxIdle = 256;
  std::chrono::seconds maxIdleTime{60};
  StatementObserver onStatement;  // tests only
};

class MysqlLedger final : public Ledger {
 public:
  MysqlLedger(std::unique_ptr<ConnectionPool> pool, std::string version);

  [[nodiscard]] Status insert(TransferRecord& record) override;

  const std::string& serverVersion() const { return version_; }
  const VersionRules& rules() const { return rules_; }
  ConnectionPool& pool() { return *pool_; }

 private:
  std::unique_ptr<ConnectionPool> pool_;
  std::string version_;
  VersionRules rules_;
  std::string insertSql_;
  std::string insertWithIdSql_;
};

// Connects with `setting` (one connection, "SELECT VERSION()", a ping; the first error
// is returned unchanged), then runs the migration, whose outcome is discarded.
[[nodiscard]] Result<std::shared_ptr<MysqlLedger>> openLedger(const conf::MysqlSetting& setting,
                                                              const Options& options = {});

}  // namespace corvane::ledger
