#pragma once
// A thread-safe pool of connections to one server. A caller holds a Lease for the
// length of its work (one transaction); the lease gives the connection back when it
// ends, unless the connection broke, in which case it is closed.
//
// There is no cap on open connections: each concurrent caller gets its own, and the
// pool opens more as needed. At most `maxIdle` idle connections are kept, and one left
// idle for longer than `maxIdleTime` is closed (looked at whenever the pool is used). An
// idle connection is pinged before it is handed out again; one that the server dropped
// is closed and another taken (or a new one opened).

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/result.h"
#include "ledger/connection.h"

namespace corvane::ledger {

class ConnectionPool;

class Lease {
 public:
  Lease(ConnectionPool* pool, std::unique_ptr<Connection> conn, bool checked = true)
      : pool_(pool), conn_(std::move(conn)), checked_(checked) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  // False for an idle connection handed out without a ping (acquire with a trust
  // window): the server may have dropped it since it was last used.
  bool checked() const { return checked_; }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<Connection> conn_;
  bool checked_;
};

class ConnectionPool {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultMaxIdle = 8;
  static constexpr std::chrono::seconds kDefaultMaxIdleTime{60};

  ConnectionPool(ConnectSettings settings, StatementObserver observer,
                 std::size_t maxIdle = kDefaultMaxIdle,
                 std::chrono::seconds maxIdleTime = kDefaultMaxIdleTime)
      : settings_(std::move(settings)),
        observer_(std::move(observer)),
        maxIdle_(maxIdle),
        maxIdleTime_(maxIdleTime) {}

  // A live connection: an idle one that still answers, or a new one.
  [[nodiscard]] Result<Lease> acquire();
  // The same, except that an idle connection given back less than `trusted` ago is
  // handed out without the ping (a round trip saved on a busy pool); its lease says
  // checked() false. The caller must be ready to find it dropped: a first statement
  // that fails for a lost connection can go again on a lease from acquire().
  [[nodiscard]] Result<Lease> acquire(std::chrono::milliseconds trusted);
  // Hands `conn` to the pool as idle (used for the first connection made at opening).
  void adopt(std::unique_ptr<Connection> conn);

  std::size_t idleCount();

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Connection> conn);

  const ConnectSettings settings_;
  const StatementObserver observer_;
  const std::size_t maxIdle_;
  const std::chrono::seconds maxIdleTime_;
  std::mutex mu_;
  // Oldest first; each with the time it was given back.
  std::vector<std::pair<std::unique_ptr<Connection>, Clock::time_point>> idle_;
};

}  // namespace corvane::ledger
