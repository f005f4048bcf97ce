#pragma once
// The journal's table, corvane_transfer_journal, and its bringing up to date at start-up.
// Only adds: a missing table is created whole, a missing column is added, a missing index
// is created. Unlike the ledger's migration a failure here ends start-up: a journal that
// cannot be trusted must not guard transfers.

#include <string>
#include <vector>

#include "common/result.h"
#include "ledger/connection.h"

namespace corvane::journal {

inline constexpr const char* kTable = "corvane_transfer_journal";

// The CREATE TABLE statement (IF NOT EXISTS: two processes may start at once).
std::string createTableStatement();

// The statements that bring a table with `columns` and `indexes` (names as the server
// reports them) up to date. Empty for a table createTableStatement made. Pure.
std::vector<std::string> upgradeStatements(const std::vector<std::string>& columns,
                                           const std::vector<std::string>& indexes);

[[nodiscard]] Status migrate(ledger::Connection& conn);

}  // namespace corvane::journal
