#include <charconv>
#include <ctime>

#include "ledger/mysql_ledger.h"
#include "ledger/transaction.h"

namespace corvane::ledger {
namespace {

const char* const kColumns =
    "`created_at`,`updated_at`,`deleted_at`,`tx_id`,`network`,`coin`,`from`,`to`,`amount`,"
    "`tx_hash`";

std::string insertStatement(bool withId, bool returning) {
  std::string sql = "INSERT INTO `" + TransferRecord::tableName() + "` (";
  if (withId) sql += "`id`,";
  sql += kColumns;
  sql += withId ? ") VALUES (?,?,?,?,?,?,?,?,?,?,?)" : ") VALUES (?,?,?,?,?,?,?,?,?,?)";
  if (returning) sql += " RETURNING `id`";
  return sql;
}

// Wall-clock time of the process's time zone, as the datetime columns hold it.
DateTime localDateTime(TimePoint t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - seconds);
  std::time_t tt = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return DateTime{tm.tm_year + 1900,
                  tm.tm_mon + 1,
                  tm.tm_mday,
                  tm.tm_hour,
                  tm.tm_min,
                  tm.tm_sec,
                  static_cast<unsigned long>(micros.count())};
}

// An idle connection given back less than this ago is used without a ping first.
constexpr std::chrono::milliseconds kTrustedIdle{1000};

// A connection with "START TRANSACTION" done on it. One that was in use a moment ago
// is taken without a ping; should the server have dropped it since, nothing has been
// done yet and the transaction starts again on a checked one, so the outcome is the one
// a ping first would have given, one round trip cheaper on a busy ledger.
Result<Lease> begin(ConnectionPool& pool) {
  {
    auto lease = pool.acquire(kTrustedIdle);
    if (!lease) return lease.error();
    auto begun = (*lease)->exec("START TRANSACTION");
    if (begun) return std::move(*lease);
    // Broken means the client's own error: the connection failed, not the statement.
    const bool lost = (*lease)->broken();
    (*lease)->markBroken();
    if (lease->checked() || !lost) return begun.error();
  }
  auto lease = pool.acquire();
  if (!lease) return lease.error();
  if (auto begun = (*lease)->exec("START TRANSACTION"); !begun) {
    (*lease)->markBroken();
    return begun.error();
  }
  return std::move(*lease);
}

}  // namespace

MysqlLedger::MysqlLedger(std::unique_ptr<ConnectionPool> pool, std::string version)
    : pool_(std::move(pool)),
      version_(std::move(version)),
      rules_(versionRules(version_)),
      insertSql_(insertStatement(false, rules_.insertReturning)),
      insertWithIdSql_(insertStatement(true, rules_.insertReturning)) {}

Status MysqlLedger::insert(TransferRecord& record) {
  const auto now = std::chrono::round<std::chrono::milliseconds>(std::chrono::system_clock::now());
  if (!record.CreatedAt) record.CreatedAt = now;
  if (!record.UpdatedAt) record.UpdatedAt = now;
  const std::uint64_t givenId = record.ID;

  std::vector<Param> params;
  if (givenId != 0) params.emplace_back(givenId);
  params.emplace_back(localDateTime(*record.CreatedAt));
  params.emplace_back(localDateTime(*record.UpdatedAt));
  if (record.DeletedAt) {
    params.emplace_back(localDateTime(*record.DeletedAt));
  } else {
    params.emplace_back(std::monostate{});
  }
  for (const std::string* text : {&record.TxId, &record.Network, &record.Coin, &record.From,
                                  &record.To, &record.Amount, &record.TxHash}) {
    params.emplace_back(std::string_view(*text));
  }

  // A conflict abort (a Galera certification failure, a lock cycle) rolled the insert
  // back whole: it is tried again, so that a row is not lost to a race it did not cause.
  for (unsigned attempt = 1;; ++attempt) {
    auto lease = begin(*pool_);
    if (!lease) return lease.error();
    Connection& conn = **lease;
    const bool mayRetry = attempt < kConflictAttempts;

    std::uint64_t insertId = 0;
    auto rows = conn.run(givenId != 0 ? insertWithIdSql_ : insertSql_, params, &insertId);
    if (!rows) {
      const bool conflict = abortedForConflict(conn);
      auto rolledBack = conn.exec("ROLLBACK");
      if (!rolledBack) {
        conn.markBroken();
        return Error(rows.error().message() + "; " + rolledBack.error().message());
      }
      if (conflict && mayRetry) continue;
      return rows.error();
    }
    std::uint64_t id = insertId;
    if (rules_.insertReturning && !rows->empty() && !rows->front().empty() &&
        rows->front().front()) {
      const std::string& text = *rows->front().front();
      std::uint64_t returned = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), returned);
      if (ec == std::errc() && end == text.data() + text.size()) id = returned;
    }
    if (id == 0) id = givenId;
    record.ID = id;
    if (auto committed = conn.exec("COMMIT"); !committed) {
      record.ID = givenId;
      if (abortedForConflict(conn) && mayRetry) continue;
      // The server rolls back what it did not commit; a connection in this state is not
      // reused, and closing it ends any transaction left open.
      conn.markBroken();
      return committed;
    }
    return {};
  }
}

}  // namespace corvane::ledger
