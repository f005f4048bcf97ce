#pragma once
// One database transaction on a pooled connection, run again when the server aborted it
// for a conflict.
//
// A Galera cluster certifies a transaction at commit and aborts the loser of two that
// wrote the same rows on different nodes with error 1213 (deadlock), as InnoDB does for
// a lock cycle on one server. The server rolled the whole transaction back, so nothing
// of it stands and running the body again from the start is safe; any other failure is
// handed to the caller as it came.

#include <functional>

#include "common/result.h"
#include "ledger/pool.h"

namespace corvane::ledger {

// How often a transaction aborted for a conflict is tried in all.
inline constexpr unsigned kConflictAttempts = 4;

// The server's number for a transaction it aborted to resolve a conflict.
inline constexpr unsigned kDeadlock = 1213;

// Runs `body` between "START TRANSACTION" and "COMMIT" on one connection: committed when
// it returns a value, rolled back when it fails. A connection whose transaction ended in
// an unknown way is not reused. The body must only read and write the database: it may
// run more than once.
template <class T>
[[nodiscard]] Result<T> inTransaction(ConnectionPool& pool,
                                      const std::function<Result<T>(Connection&)>& body);

// Whether the last failure on `conn` was a conflict abort that a fresh try may avoid.
[[nodiscard]] inline bool abortedForConflict(const Connection& conn) {
  return conn.lastError() == kDeadlock;
}

template <class T>
Result<T> inTransaction(ConnectionPool& pool, const std::function<Result<T>(Connection&)>& body) {
  for (unsigned attempt = 1;; ++attempt) {
    auto lease = pool.acquire();
    if (!lease) return lease.error();
    Connection& conn = **lease;
    if (auto begun = conn.exec("START TRANSACTION"); !begun) {
      conn.markBroken();
      return begun.error();
    }
    Result<T> out = body(conn);
    if (!out) {
      const bool conflict = abortedForConflict(conn);
      if (auto rolledBack = conn.exec("ROLLBACK"); !rolledBack) {
        conn.markBroken();
        return Error(out.error().message() + "; " + rolledBack.error().message());
      }
      if (conflict && attempt < kConflictAttempts) continue;
      return out;
    }
    if (auto committed = conn.exec("COMMIT"); !committed) {
      if (abortedForConflict(conn) && attempt < kConflictAttempts) continue;
      conn.markBroken();
      return committed.error();
    }
    return out;
  }
}

}  // namespace corvane::ledger
