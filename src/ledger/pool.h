#pragma once
// A thread-safe pool of connections to one server. A caller holds a Lease for the
// length of its work (one transaction); the lease gives the connection back when it
// ends, unless the connection broke, in which case it is closed.
//
// There is no cap on open connections: each concurrent caller gets its own, and the
// pool opens more as needed. At most `maxIdle` idle connections are kept. An idle
// connection is pinged before it is handed out again; one that the server dropped is
// closed and another taken (or a new one opened).

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/result.h"
#include "ledger/connection.h"

namespace corvane::ledger {

class ConnectionPool;

class Lease {
 public:
  Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<Connection> conn_;
};

class ConnectionPool {
 public:
  ConnectionPool(ConnectSettings settings, StatementObserver observer, std::size_t maxIdle = 8)
      : settings_(std::move(settings)), observer_(std::move(observer)), maxIdle_(maxIdle) {}

  // A live connection: an idle one that still answers, or a new one.
  [[nodiscard]] Result<Lease> acquire();
  // Hands `conn` to the pool as idle (used for the first connection made at opening).
  void adopt(std::unique_ptr<Connection> conn);

  std::size_t idleCount();

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Connection> conn);

  const ConnectSettings settings_;
  const StatementObserver observer_;
  const std::size_t maxIdle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace corvane::ledger
