#pragma once
// The tables of managed nonces and of receipt tracking, beside the ledger and the
// journal in the same database. corvane_transaction is not touched: a replacement hash
// gets a row of its own there, like any transaction that reached the chain.
//
//   corvane_nonce_sender   one row per Ethereum sender: the row lock that orders the
//                          allocations of every Corvane process on this database
//   corvane_nonce          the nonces given out: one row per (sender, nonce); `live` is 0
//                          once the transaction is known to be gone (dropped)
//   corvane_tracked        one row per transfer that reached a chain: where it stands
//                          (pending, mined, confirmed, failed, stuck) and its figures
//   corvane_tracked_hash   every hash a tracked transfer was sent under (the first, then
//                          each fee bump), with its fees and signed bytes

#include <string>
#include <vector>

#include "common/result.h"
#include "ledger/connection.h"

namespace corvane::tracking {

inline constexpr const char* kSenderTable = "corvane_nonce_sender";
inline constexpr const char* kNonceTable = "corvane_nonce";
inline constexpr const char* kTrackedTable = "corvane_tracked";
inline constexpr const char* kHashTable = "corvane_tracked_hash";

// The CREATE TABLE statements, then the ALTERs that add what an older table lacks.
std::vector<std::string> createStatements();

// Creates the four tables when missing and adds missing columns and indexes.
[[nodiscard]] Status migrate(ledger::Connection& conn);

}  // namespace corvane::tracking
