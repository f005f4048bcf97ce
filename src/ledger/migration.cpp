/*
 * Compares the ledger's table with a fixed list of columns and indexes and issues the statements
 * that close the gap. migrate reads the table's state from information_schema, migrationPlan turns
 * it into statements, and migrate runs them in order. The creation and the plan both draw on
 * kColumns, kIndexes and definition, so an edit there reaches new and existing tables alike.
 * differs must accept whatever definition produces, or the same column would be modified at every
 * opening.
 */
#include "ledger/migration.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "ledger/record.h"

namespace corvane::ledger {
namespace {

// Selects both the SQL text in definition and the comparison in differs; a new kind needs a case
// in each.
enum class Kind { Key, Time, LongText, VarChar };

struct ColumnDef {
  const char* name;
  Kind kind;
  // Read only when an existing column is compared. A new table or an added column gets its
  // uniqueness from kIndexes, so a unique column has to be marked in both lists.
  bool unique = false;
};

// The record's columns, in the order of TransferRecord's fields.
constexpr ColumnDef kColumns[] = {
    {"id", Kind::Key},          {"created_at", Kind::Time},       {"updated_at", Kind::Time},
    {"deleted_at", Kind::Time}, {"tx_id", Kind::LongText},        {"network", Kind::LongText},
    {"coin", Kind::LongText},   {"from", Kind::LongText},         {"to", Kind::LongText},
    {"amount", Kind::LongText}, {"tx_hash", Kind::VarChar, true},
};
constexpr std::uint64_t kTxHashLength = 200;

struct IndexDef {
  const char* column;
  bool unique;
};
constexpr IndexDef kIndexes[] = {{"deleted_at", false}, {"tx_hash", true}};

// The quotes are required, since `from` and `to` are reserved words in SQL. A backtick inside the
// name is not escaped, which suits the fixed names used here.
std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

std::string indexName(const IndexDef& index) {
  return "idx_" + TransferRecord::tableName() + "_" + index.column;
}

std::string definition(const ColumnDef& column, const VersionRules& rules) {
  switch (column.kind) {
    case Kind::Key: return "bigint unsigned AUTO_INCREMENT";
    case Kind::Time: return rules.fractionalTime ? "datetime(3) NULL" : "datetime NULL";
    case Kind::LongText: return "longtext";
    case Kind::VarChar: return "varchar(" + std::to_string(kTxHashLength) + ")";
  }
  return {};
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameName(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Whether `have` lacks the uniqueness its definition asks for. A unique index on a
// column the record declares plain is the table's own and is left alone.
bool lacksUniqueness(const ColumnInfo& have, const ColumnDef& want) {
  return want.unique && !have.unique;
}

// The rule for "differs": type, length, fractional digits, nullability, uniqueness,
// default and comment. The character set is left as the table has it.
bool differs(const ColumnInfo& have, const ColumnDef& want, const VersionRules& rules) {
  // Every definition except the key's allows NULL. A primary key column is NOT NULL and would end
  // here as different, so migrationPlan tests for Kind::Key before it calls this.
  if (!have.nullable) return true;
  if (lacksUniqueness(have, want)) return true;
  // A column without a default may arrive as an empty optional or, from MariaDB, as the text
  // "NULL"; both count as no default.
  if (have.defaultValue && lower(*have.defaultValue) != "null") return true;
  if (!have.comment.empty()) return true;
  std::string type = lower(have.dataType);
  switch (want.kind) {
    case Kind::Key: return false;
    case Kind::Time:
      // With fractional time, datetime(3) reports 3 and matches, while a plain datetime reports 0
      // and is modified. A missing precision counts as 0.
      return type != "datetime" || have.precision.value_or(0) != (rules.fractionalTime ? 3u : 0u);
    case Kind::LongText: return type != "longtext";
    // The length must be equal, not merely sufficient: varchar(255) differs just as varchar(100)
    // does, and so does a length that could not be read.
    case Kind::VarChar: return type != "varchar" || have.maxLength != kTxHashLength;
  }
  return false;
}

// Accepts a text only if all of it is a number that fits 64 bits: "200" gives 200, while "",
// "200x" and an overflowing value give nullopt.
std::optional<std::uint64_t> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace

std::string createTableStatement(const VersionRules& rules) {
  std::string sql = "CREATE TABLE " + quoted(TransferRecord::tableName()) + " (";
  for (const auto& column : kColumns) {
    // The comma after the last column is valid because the primary key clause follows it.
    sql += quoted(column.name) + " " + definition(column, rules) + ",";
  }
  sql += "PRIMARY KEY (`id`)";
  for (const auto& index : kIndexes) {
    sql += index.unique ? ",UNIQUE INDEX " : ",INDEX ";
    sql += quoted(indexName(index)) + " (" + quoted(index.column) + ")";
  }
  // The server's own default (latin1 on MariaDB) cannot hold every text a caller sends.
  sql += ") DEFAULT CHARSET=utf8mb4";
  return sql;
}

// Walks the wanted columns first and the indexes second, because an index can be created only once
// its column exists. Table columns that kColumns does not list are ignored.
std::vector<std::string> migrationPlan(const std::vector<ColumnInfo>& columns,
                                       const std::vector<std::string>& indexNames,
                                       const VersionRules& rules) {
  std::vector<std::string> plan;
  const std::string table = quoted(TransferRecord::tableName());
  auto hasIndex = [&](const std::string& name) {
    return std::any_of(indexNames.begin(), indexNames.end(),
                       [&](const std::string& n) { return sameName(n, name); });
  };
  // Indexes that a column modification already creates under their own name.
  std::vector<std::string> madeWithColumn;
  for (const auto& want : kColumns) {
    auto have = std::find_if(columns.begin(), columns.end(),
                             [&](const ColumnInfo& c) { return sameName(c.name, want.name); });
    if (have == columns.end()) {
      // An added `tx_hash` is not unique yet; the index loop below creates its unique index in a
      // later statement.
      plan.push_back("ALTER TABLE " + table + " ADD " + quoted(want.name) + " " +
                     definition(want, rules));
    } else if (want.kind != Kind::Key && differs(*have, want, rules)) {
      std::string sql = "ALTER TABLE " + table + " MODIFY COLUMN " + quoted(want.name) + " " +
                        definition(want, rules);
      if (lacksUniqueness(*have, want)) {
        // Uniqueness comes with the column's change, in one statement: the table gets
        // the index under its own name, or, when an index of that name exists but is
        // not unique (nothing is dropped), one the server names.
        const IndexDef uniqueIndex{want.name, true};
        std::string name = indexName(uniqueIndex);
        if (hasIndex(name)) {
          sql += " UNIQUE";
        } else {
          sql += ", ADD UNIQUE INDEX " + quoted(name) + " (" + quoted(want.name) + ")";
          // Remembered because indexNames still describes the table before the change. Without
          // this the loop below would create the same index again, and the server would refuse the
          // duplicate name.
          madeWithColumn.push_back(name);
        }
      }
      plan.push_back(std::move(sql));
    }
  }
  for (const auto& index : kIndexes) {
    std::string name = indexName(index);
    bool made =
        std::find(madeWithColumn.begin(), madeWithColumn.end(), name) != madeWithColumn.end();
    // The test is by name alone. A `tx_hash` that is already unique through an index of another
    // name still gets the one listed here.
    if (hasIndex(name) || made) continue;
    plan.push_back(std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                   quoted(name) + " ON " + table + "(" + quoted(index.column) + ")");
  }
  return plan;
}

Status migrate(Connection& conn, const VersionRules& rules) {
  const std::string table = TransferRecord::tableName();
  auto tables = conn.run(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = ? AND TABLE_TYPE = 'BASE TABLE'",
      {std::string_view(table)});
  if (!tables) return tables.error();
  // A count that cannot be read is taken as 0, which leads to CREATE TABLE; if the table does
  // exist, that statement fails and its error is returned.
  if (tables->empty() || number(tables->front().at(0)).value_or(0) == 0) {
    return conn.exec(createTableStatement(rules));
  }

  auto columnRows = conn.run(
      "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, DATETIME_PRECISION, "
      "IS_NULLABLE, COLUMN_DEFAULT, COLUMN_COMMENT FROM information_schema.COLUMNS WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
      {std::string_view(table)});
  if (!columnRows) return columnRows.error();
  std::vector<ColumnInfo> columns;
  for (const auto& row : *columnRows) {
    ColumnInfo c;
    // The positions follow the SELECT list above, so the two must change together.
    c.name = row.at(0).value_or("");
    c.dataType = row.at(1).value_or("");
    c.maxLength = number(row.at(2));
    c.precision = number(row.at(3));
    c.nullable = row.at(4).value_or("") == "YES";
    // Kept optional, since a default of the empty string is a real default and makes the column
    // differ.
    c.defaultValue = row.at(5);
    c.comment = row.at(6).value_or("");
    columns.push_back(std::move(c));
  }

  // Columns that a unique index covers alone.
  auto uniqueRows = conn.run(
      "SELECT MIN(COLUMN_NAME) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
      "DATABASE() AND TABLE_NAME = ? AND NON_UNIQUE = 0 GROUP BY INDEX_NAME HAVING COUNT(*) = 1",
      {std::string_view(table)});
  if (!uniqueRows) return uniqueRows.error();
  for (const auto& row : *uniqueRows) {
    // A unique index over two columns has a count of 2 and yields no row, so it marks neither of
    // them. The primary key does mark `id`, which has no effect because the plan never modifies
    // that column.
    for (auto& c : columns) {
      if (sameName(c.name, row.at(0).value_or(""))) c.unique = true;
    }
  }

  auto indexRows = conn.run(
      "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {std::string_view(table)});
  if (!indexRows) return indexRows.error();
  std::vector<std::string> indexNames;
  for (const auto& row : *indexRows) indexNames.push_back(row.at(0).value_or(""));

  // The server commits each of these statements by itself, so a failure leaves the earlier changes
  // in place. The next run reads the table afresh and plans only what is still lacking.
  for (const auto& sql : migrationPlan(columns, indexNames, rules)) {
    if (auto done = conn.exec(sql); !done) return done;
  }
  return {};
}

}  // namespace corvane::ledger
