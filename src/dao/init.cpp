// Kept apart from openLedger so that code opening a ledger with explicit settings does
// not pull in the process-wide configuration.
#include "dao/dao.h"

namespace corvane::dao {

Result<std::shared_ptr<Dao>> InitMysqlDB() {
  conf::mysqlSetting setting = conf::conf().Mysql;
  return openLedger(setting);
}

}  // namespace corvane::dao
