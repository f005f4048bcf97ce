#pragma once
// Whether the database answers now, for readiness checks: one connection of its own
// (never one of the ledger's pool, so a check cannot hold up or break a transfer), kept
// between checks and pinged, opened again after it broke. Short time-outs bound a check
// against a hung or unreachable server. The failure text is the connector's, which names
// the server but never the password.

#include <chrono>
#include <memory>
#include <mutex>

#include "common/result.h"
#include "conf/conf.h"
#include "ledger/connection.h"

namespace corvane::ledger {

class DatabaseProbe {
 public:
  explicit DatabaseProbe(ConnectSettings settings) : settings_(std::move(settings)) {}

  // Safe from many threads; checks take turns.
  [[nodiscard]] Status check();

 private:
  const ConnectSettings settings_;
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;  // guarded by mu_
};

// The probe for the ledger's server; `timeout` bounds the connect, the read and the write
// of one check. Fails only for a host text that does not parse.
[[nodiscard]] Result<std::shared_ptr<DatabaseProbe>> makeDatabaseProbe(
    const conf::MysqlSetting& setting, std::chrono::seconds timeout = std::chrono::seconds(2));

}  // namespace corvane::ledger
