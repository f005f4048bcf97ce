#pragma once
// The ledger on a MariaDB/MySQL server: Dao owns the connection pool, opening connects
// at once and brings corvane_transaction up to date, CreateTransaction inserts one row.
// Safe for any number of concurrent callers; it writes no log line.

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "conf/conf.h"
#include "dao/connection.h"
#include "dao/ledger.h"
#include "dao/pool.h"
#include "dao/transaction.h"
#include "dao/version.h"

namespace corvane::dao {

struct Options {
  // Bounds on a hung or unreachable server, so that no transfer waits on it forever.
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  std::size_t maxIdle = 8;
  StatementObserver onStatement;  // tests only
};

class Dao final : public Ledger {
 public:
  Dao(std::unique_ptr<ConnectionPool> pool, std::string version);

  [[nodiscard]] Status CreateTransaction(Transaction& record) override;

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
[[nodiscard]] Result<std::shared_ptr<Dao>> openLedger(const conf::mysqlSetting& setting,
                                                      const Options& options = {});

// openLedger with conf::conf().Mysql; start-up calls it once, after the configuration.
[[nodiscard]] Result<std::shared_ptr<Dao>> InitMysqlDB();

}  // namespace corvane::dao
