/*
 * Tests the database over one kept connection; makeDatabaseProbe only parses the host, and the
 * first check connects.
 */
#include "ledger/probe.h"

#include "ledger/host.h"

namespace corvane::ledger {

Status DatabaseProbe::check() {
  std::lock_guard lock(mu_);
  if (conn_) {
    if (conn_->ping()) return {};
    // Falls through to a new connection, so one dropped while idle does not fail the check.
    conn_.reset();
  }
  auto opened = Connection::open(settings_, nullptr);
  if (!opened) return opened.error();
  if (auto alive = (*opened)->ping(); !alive) return alive.error();
  // Kept only after its ping succeeded; otherwise the next check opens again.
  conn_ = std::move(*opened);
  return {};
}

Result<std::shared_ptr<DatabaseProbe>> makeDatabaseProbe(const conf::MysqlSetting& setting,
                                                         std::chrono::seconds timeout) {
  auto endpoint = parseHost(setting.Host);
  if (!endpoint) return endpoint.error();
  return std::make_shared<DatabaseProbe>(ConnectSettings{*endpoint, setting.User, setting.Password,
                                                         setting.DB, timeout, timeout, timeout});
}

}  // namespace corvane::ledger
