#pragma once
// Brings corvane_transaction up to date at opening. Only adds: a missing table is
// created whole; a missing column is added, a column whose definition differs is
// modified (never `id`), a missing index is created, in that order. A `tx_hash` without
// a unique index of its own differs: its modification brings the unique index with it. Nothing is
// dropped or renamed. The first failing statement ends the run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "ledger/connection.h"
#include "ledger/version.h"

namespace corvane::ledger {

// A column as information_schema.COLUMNS describes it.
struct ColumnInfo {
  std::string name;
  std::string dataType;                     // DATA_TYPE, e.g. "varchar"
  std::optional<std::uint64_t> maxLength;   // CHARACTER_MAXIMUM_LENGTH
  std::optional<std::uint64_t> precision;   // DATETIME_PRECISION
  bool nullable = true;                     // IS_NULLABLE = 'YES'
  std::optional<std::string> defaultValue;  // COLUMN_DEFAULT as the server reports it
  std::string comment;                      // COLUMN_COMMENT
  // A unique index covers this column alone (information_schema.STATISTICS).
  bool unique = false;
};

// The one CREATE TABLE statement for a missing table.
std::string createTableStatement(const VersionRules& rules);

// The statements that bring an existing table with `columns` and `indexNames` up to
// date, in order. Pure; empty for a table that createTableStatement made.
std::vector<std::string> migrationPlan(const std::vector<ColumnInfo>& columns,
                                       const std::vector<std::string>& indexNames,
                                       const VersionRules& rules);

// Runs the migration on `conn` (its default database). The caller discards the result.
[[nodiscard]] Status migrate(Connection& conn, const VersionRules& rules);

}  // namespace corvane::ledger
