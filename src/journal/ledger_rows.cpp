/*
 * Looks up ledger rows by transaction hash or request id over pooled connections, and passes
 * inserts on to the ledger itself. Both finders share findOne, which takes its condition as SQL
 * text and the searched value as a bound parameter. A failed lease or query comes back as an
 * error, distinct from the empty optional that says no row matched.
 */
#include "journal/ledger_rows.h"

#include "ledger/columns.h"

namespace corvane::journal {
namespace {

using ledger::column::text;

std::string table() { return "`" + ledger::TransferRecord::tableName() + "`"; }

}  // namespace

Result<bool> MysqlLedgerRows::has(const std::string& txHash) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  auto rows = (*lease)->run("SELECT 1 FROM " + table() + " WHERE `tx_hash` = ? LIMIT 1",
                            {std::string_view(txHash)});
  if (!rows) return rows.error();
  return !rows->empty();
}

Status MysqlLedgerRows::insert(ledger::TransferRecord& record) { return ledger_->insert(record); }

// `where` is pasted into the statement, so it must stay a constant with one placeholder; caller
// data belongs in `value`. When several rows match, the lowest `id` wins.
Result<std::optional<LedgerRow>> MysqlLedgerRows::findOne(const char* where,
                                                          const std::string& value) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  auto rows = (*lease)->run(
      "SELECT `tx_id`,`network`,`coin`,`from`,`to`,`amount`,`tx_hash`,"
      "DATE_FORMAT(`created_at`, '%Y-%m-%dT%H:%i:%s.%f') FROM " +
          table() + " WHERE " + where + " ORDER BY `id` LIMIT 1",
      {std::string_view(value)});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<LedgerRow>();
  const ledger::Row& r = rows->front();
  std::string created = text(r, 7);
  // %f gives six digits; keeping the dot and the three after it leaves milliseconds, so a text
  // ending in "05.123456" ends in "05.123".
  if (auto dot = created.find('.'); dot != std::string::npos && created.size() > dot + 4) {
    created.resize(dot + 4);
  }
  return std::optional<LedgerRow>(LedgerRow{text(r, 0), text(r, 1), text(r, 2), text(r, 3),
                                            text(r, 4), text(r, 5), text(r, 6), created});
}

Result<std::optional<LedgerRow>> MysqlLedgerRows::findById(const std::string& id) {
  // Compared byte for byte: the column's collation may treat "A" and "a" as one.
  return findOne("BINARY `tx_id` = ?", id);
}

Result<std::optional<LedgerRow>> MysqlLedgerRows::findByHash(const std::string& txHash) {
  return findOne("`tx_hash` = ?", txHash);
}

}  // namespace corvane::journal
