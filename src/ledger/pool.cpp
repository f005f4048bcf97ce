#include "ledger/pool.h"

namespace corvane::ledger {

Lease::~Lease() {
  if (pool_ != nullptr && conn_) pool_->giveBack(std::move(conn_));
}

Result<Lease> ConnectionPool::acquire() {
  for (;;) {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    // Pinged outside the lock so that one slow server answer holds up no one else.
    if (conn->ping()) return Lease(this, std::move(conn));
  }
  auto conn = Connection::open(settings_, observer_);
  if (!conn) return conn.error();
  return Lease(this, std::move(*conn));
}

void ConnectionPool::adopt(std::unique_ptr<Connection> conn) { giveBack(std::move(conn)); }

void ConnectionPool::giveBack(std::unique_ptr<Connection> conn) {
  if (conn->broken()) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < maxIdle_) idle_.push_back(std::move(conn));
  // Otherwise `conn` is closed on return, after the lock is released.
}

std::size_t ConnectionPool::idleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace corvane::ledger
