/*
 * Builds the journal table's SQL from two constant lists, one of columns and one of indexes, so
 * that a new table and an upgraded one get the same definitions. migrate() runs the CREATE first,
 * then reads the column and index names the server holds and executes what upgradeStatements()
 * finds missing. The comparison is by name alone: a column whose type differs from the list is
 * left as it is.
 */
#include "journal/schema.h"

#include <algorithm>
#include <cctype>

namespace corvane::journal {
namespace {

struct ColumnDef {
  const char* name;
  const char* definition;
};

// The id is kept whole in `transfer_id`; `id_key` is the hex SHA-256 of it, compared
// byte for byte. A unique index on the text itself would follow the column's collation,
// where "A" and "a" (or two spellings of one accented letter) are one key.
constexpr ColumnDef kColumns[] = {
    {"id", "bigint unsigned NOT NULL AUTO_INCREMENT"},
    {"id_key", "char(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL"},
    {"transfer_id", "longtext NOT NULL"},
    {"network", "longtext NOT NULL"},
    {"coin", "longtext NOT NULL"},
    {"from", "longtext NOT NULL"},
    {"to", "longtext NOT NULL"},
    {"amount", "longtext NOT NULL"},
    {"state", "varchar(16) CHARACTER SET ascii NOT NULL"},
    {"tx_hash", "varchar(200) NULL"},
    {"signed_tx", "longtext CHARACTER SET ascii NULL"},
    {"nonce", "bigint unsigned NULL"},
    {"answer_code", "longtext NULL"},
    {"answer_msg", "longtext NULL"},
    {"answer_tx_hash", "varchar(200) NULL"},
    {"ledger_written", "tinyint NOT NULL DEFAULT 0"},
    {"attempts", "int unsigned NOT NULL DEFAULT 0"},
    {"note", "longtext NULL"},
    {"created_at", "datetime(3) NOT NULL"},
    {"updated_at", "datetime(3) NOT NULL"},
    {"finished_at", "datetime(3) NULL"},
};

struct IndexDef {
  const char* column;
  bool unique;
};
constexpr IndexDef kIndexes[] = {{"id_key", true}, {"state", false}, {"tx_hash", false}};

// For `state` this gives idx_corvane_transfer_journal_state. upgradeStatements() searches for the
// same name, so another naming scheme would give existing tables a second set of indexes.
std::string indexName(const IndexDef& index) {
  return std::string("idx_") + kTable + "_" + index.column;
}

std::string indexClause(const IndexDef& index) {
  return std::string(index.unique ? "UNIQUE INDEX `" : "INDEX `") + indexName(index) + "` (`" +
         index.column + "`)";
}

// The server ignores case in column and index names, so a column reported as ID_KEY counts as
// present; adding it again would fail as a duplicate.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string wanted = lower(name);
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return lower(n) == wanted; });
}

}  // namespace

std::string createTableStatement() {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS `") + kTable + "` (";
  // The backticks are needed because `from` and `to` are reserved words in SQL. Each column can
  // end in a comma since the PRIMARY KEY clause follows.
  for (const ColumnDef& c : kColumns) sql += std::string("`") + c.name + "` " + c.definition + ",";
  sql += "PRIMARY KEY (`id`)";
  for (const IndexDef& i : kIndexes) sql += "," + indexClause(i);
  sql += ") DEFAULT CHARSET=utf8mb4";
  return sql;
}

std::vector<std::string> upgradeStatements(const std::vector<std::string>& columns,
                                           const std::vector<std::string>& indexes) {
  std::vector<std::string> out;
  // Columns go before indexes: an index may be on a column that the same run adds.
  for (const ColumnDef& c : kColumns) {
    if (contains(columns, c.name)) continue;
    out.push_back(std::string("ALTER TABLE `") + kTable + "` ADD `" + c.name + "` " + c.definition);
  }
  for (const IndexDef& i : kIndexes) {
    if (contains(indexes, indexName(i))) continue;
    out.push_back(std::string(i.unique ? "CREATE UNIQUE INDEX `" : "CREATE INDEX `") +
                  indexName(i) + "` ON `" + kTable + "` (`" + i.column + "`)");
  }
  return out;
}

Status migrate(ledger::Connection& conn) {
  // On a table that already exists this changes nothing, which is why its names are read back
  // next.
  if (auto created = conn.exec(createTableStatement()); !created) return created;
  auto columns = conn.run(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = ?",
      {std::string_view(kTable)});
  if (!columns) return columns.error();
  auto indexes = conn.run(
      "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
      "DATABASE() AND TABLE_NAME = ?",
      {std::string_view(kTable)});
  if (!indexes) return indexes.error();
  auto names = [](const std::vector<ledger::Row>& rows) {
    std::vector<std::string> out;
    for (const ledger::Row& r : rows) {
      if (!r.empty() && r.front()) out.push_back(*r.front());
    }
    return out;
  };
  // Stops at the first failure. Schema statements commit as they run, so the changes already made
  // stay, and the next start computes only what is still missing.
  for (const std::string& sql : upgradeStatements(names(*columns), names(*indexes))) {
    if (auto done = conn.exec(sql); !done) return done;
  }
  return {};
}

}  // namespace corvane::journal
