#include "ledger/pool.h"

namespace corvane::ledger {

Lease::~Lease() {
  if (pool_ != nullptr && conn_) pool_->giveBack(std::move(conn_));
}

Result<Lease> ConnectionPool::acquire() { return acquire(std::chrono::milliseconds(0)); }

Result<Lease> ConnectionPool::acquire(std::chrono::milliseconds trusted) {
  for (;;) {
    std::unique_ptr<Connection> conn;
    bool recent = false;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      // The most recently given back: the one most likely still alive.
      conn = std::move(idle_.back().first);
      recent = Clock::now() - idle_.back().second < trusted;
      idle_.pop_back();
    }
    if (recent) return Lease(this, std::move(conn), false);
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
  std::vector<std::unique_ptr<Connection>> stale;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    std::size_t old = 0;
    while (old < idle_.size() && now - idle_[old].second >= maxIdleTime_) ++old;
    for (std::size_t i = 0; i < old; ++i) stale.push_back(std::move(idle_[i].first));
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(old));
    if (idle_.size() < maxIdle_) idle_.emplace_back(std::move(conn), now);
  }
  // `conn` (when over the limit) and the stale ones are closed here, outside the lock.
}

std::size_t ConnectionPool::idleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace corvane::ledger
