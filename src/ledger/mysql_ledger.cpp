#include "ledger/mysql_ledger.h"

#include "ledger/host.h"
#include "ledger/migration.h"
#include "ledger/mysql_error.h"

namespace corvane::ledger {

Result<std::shared_ptr<MysqlLedger>> openLedger(const conf::MysqlSetting& setting,
                                                const Options& options) {
  auto endpoint = parseHost(setting.Host);
  if (!endpoint) return endpoint.error();
  ConnectSettings settings{*endpoint,           setting.User,           setting.Password,
                           setting.DB,          options.connectTimeout, options.readTimeout,
                           options.writeTimeout};
  auto first = Connection::open(settings, options.onStatement);
  if (!first) return first.error();
  auto version = (*first)->query("SELECT VERSION()");
  if (!version) return version.error();
  if (version->empty() || version->front().empty() || !version->front().front()) {
    return fail("the server sent no version text");
  }
  if (auto alive = (*first)->ping(); !alive) return alive.error();

  std::string versionText = *version->front().front();
  VersionRules rules = versionRules(versionText);
  // Discarded on purpose: a table that cannot be brought up to date must not stop the
  // service; inserts that fail because of it are reported by their callers.
  (void)migrate(**first, rules);

  auto pool = std::make_unique<ConnectionPool>(std::move(settings), options.onStatement,
                                               options.maxIdle, options.maxIdleTime);
  pool->adopt(std::move(*first));
  return std::make_shared<MysqlLedger>(std::move(pool), std::move(versionText));
}

}  // namespace corvane::ledger
