/*
 * Holds the four tracking tables as data and turns that data into SQL in two ways. createOf
 * renders a table as one CREATE TABLE, which createStatements lists and migrate runs; migrate then
 * compares the live table's column and index names with the same data and adds what is lacking. A
 * column or index added to tables() therefore reaches new and existing databases alike. Only names
 * are compared, so a changed definition under an old name leaves an existing table as it is.
 */
#include "tracking/schema.h"

#include <algorithm>
#include <cctype>

namespace corvane::tracking {
namespace {

// The definition is spliced unchanged after the quoted name, in CREATE TABLE and in ALTER TABLE
// ... ADD, so it must be valid in both.
struct ColumnDef {
  const char* name;
  const char* definition;
};

struct IndexDef {
  const char* name;
  // Goes between the parentheses as written: the entry brings its own backticks, and the order of
  // the names is the key order.
  const char* columns;
  bool unique;
};

struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;
};

// Addresses and hashes are ASCII compared byte for byte; a sender is its lower-case text.
const std::vector<TableDef>& tables() {
  static const std::vector<TableDef> defs = {
      {kSenderTable,
       {{"id", "bigint unsigned NOT NULL AUTO_INCREMENT"},
        {"sender", "varchar(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL"},
        {"created_at", "datetime(3) NOT NULL"}},
       {{"uq_corvane_nonce_sender_sender", "`sender`", true}}},
      {kNonceTable,
       {{"id", "bigint unsigned NOT NULL AUTO_INCREMENT"},
        {"sender", "varchar(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL"},
        {"nonce", "bigint unsigned NOT NULL"},
        {"tx_hash", "varchar(80) CHARACTER SET ascii NULL"},
        {"live", "tinyint NOT NULL DEFAULT 1"},
        {"note", "longtext NULL"},
        {"created_at", "datetime(3) NOT NULL"},
        {"updated_at", "datetime(3) NOT NULL"}},
       {{"uq_corvane_nonce_sender_nonce", "`sender`,`nonce`", true}}},
      {kTrackedTable,
       {{"id", "bigint unsigned NOT NULL AUTO_INCREMENT"},
        {"network", "varchar(16) CHARACTER SET ascii NOT NULL"},
        {"origin_hash", "varchar(80) CHARACTER SET ascii COLLATE ascii_bin NOT NULL"},
        {"sender", "varchar(64) CHARACTER SET ascii NOT NULL"},
        {"nonce", "bigint unsigned NULL"},
        {"state", "varchar(16) CHARACTER SET ascii NOT NULL"},
        {"outcome", "varchar(32) CHARACTER SET ascii NULL"},
        {"mined_hash", "varchar(80) CHARACTER SET ascii NULL"},
        {"block_number", "bigint unsigned NULL"},
        {"confirmations", "bigint unsigned NOT NULL DEFAULT 0"},
        {"gas_used", "bigint unsigned NULL"},
        {"fee", "varchar(80) CHARACTER SET ascii NULL"},
        {"energy", "bigint unsigned NULL"},
        {"first_block", "bigint unsigned NULL"},
        {"last_bump_block", "bigint unsigned NULL"},
        {"bumps", "int unsigned NOT NULL DEFAULT 0"},
        {"expiration_ms", "bigint NULL"},
        {"note", "longtext NULL"},
        {"checked_at", "datetime(3) NOT NULL"},
        {"created_at", "datetime(3) NOT NULL"},
        {"updated_at", "datetime(3) NOT NULL"}},
       {{"uq_corvane_tracked_origin_hash", "`origin_hash`", true},
        {"idx_corvane_tracked_state", "`state`,`checked_at`", false}}},
      {kHashTable,
       {{"id", "bigint unsigned NOT NULL AUTO_INCREMENT"},
        {"tracked_id", "bigint unsigned NOT NULL"},
        {"tx_hash", "varchar(80) CHARACTER SET ascii COLLATE ascii_bin NOT NULL"},
        {"tip", "varchar(80) CHARACTER SET ascii NULL"},
        {"fee_cap", "varchar(80) CHARACTER SET ascii NULL"},
        {"signed_tx", "longtext CHARACTER SET ascii NOT NULL"},
        {"created_at", "datetime(3) NOT NULL"}},
       {{"uq_corvane_tracked_hash_tx_hash", "`tx_hash`", true},
        {"idx_corvane_tracked_hash_tracked_id", "`tracked_id`", false}}},
  };
  return defs;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for a negative char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  // MySQL column and index names ignore case, so `Sender` in the database counts as `sender` here;
  // a case-sensitive match would try to add it again and fail.
  const std::string wanted = lower(name);
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return lower(n) == wanted; });
}

std::string createOf(const TableDef& t) {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS `") + t.name + "` (";
  // Each column ends with a comma because the primary key clause follows; every table therefore
  // needs a column named id.
  for (const ColumnDef& c : t.columns) sql += std::string("`") + c.name + "` " + c.definition + ",";
  sql += "PRIMARY KEY (`id`)";
  for (const IndexDef& i : t.indexes) {
    sql +=
        std::string(i.unique ? ",UNIQUE INDEX `" : ",INDEX `") + i.name + "` (" + i.columns + ")";
  }
  sql += ") DEFAULT CHARSET=utf8mb4";
  return sql;
}

std::vector<std::string> names(const std::vector<ledger::Row>& rows) {
  std::vector<std::string> out;
  for (const ledger::Row& r : rows) {
    // Skips an empty row or a NULL first cell, which holds no name to dereference.
    if (!r.empty() && r.front()) out.push_back(*r.front());
  }
  return out;
}

}  // namespace

std::vector<std::string> createStatements() {
  std::vector<std::string> out;
  for (const TableDef& t : tables()) out.push_back(createOf(t));
  return out;
}

// Stops at the first failure and returns it. MySQL commits each DDL statement by itself, so
// earlier steps stay, and a later run skips what already exists and goes on from there.
Status migrate(ledger::Connection& conn) {
  for (const TableDef& t : tables()) {
    if (auto created = conn.exec(createOf(t)); !created) return created;
    // Read after the CREATE, so a table just made shows all its columns and indexes and needs no
    // ALTER.
    auto columns = conn.run(
        "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = ?",
        {std::string_view(t.name)});
    if (!columns) return columns.error();
    auto indexes = conn.run(
        "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
        "DATABASE() AND TABLE_NAME = ?",
        {std::string_view(t.name)});
    if (!indexes) return indexes.error();
    const auto haveColumns = names(*columns);
    const auto haveIndexes = names(*indexes);
    // Columns come before indexes, since a missing index may cover a column that is only added
    // here.
    for (const ColumnDef& c : t.columns) {
      if (contains(haveColumns, c.name)) continue;
      std::string sql =
          std::string("ALTER TABLE `") + t.name + "` ADD `" + c.name + "` " + c.definition;
      if (auto done = conn.exec(sql); !done) return done;
    }
    for (const IndexDef& i : t.indexes) {
      if (contains(haveIndexes, i.name)) continue;
      std::string sql = std::string(i.unique ? "CREATE UNIQUE INDEX `" : "CREATE INDEX `") +
                        i.name + "` ON `" + t.name + "` (" + i.columns + ")";
      // A unique index cannot be built over rows that already repeat a key; that error ends the
      // migration too.
      if (auto done = conn.exec(sql); !done) return done;
    }
  }
  return {};
}

}  // namespace corvane::tracking
