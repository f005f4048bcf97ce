#pragma once
// MysqlLedgerTest: a MysqlTest whose database already holds the ledger's tables, opened
// through the ledger's own code, and the ledger's connection pool for the stores that
// share it (the journal, the tracker).

#include <gtest/gtest.h>

#include <memory>

#include "ledger/connection.h"
#include "ledger/mysql_ledger.h"
#include "support/mysql_env.h"

namespace corvane::testsupport {

class MysqlLedgerTest : public MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto mysqlLedger = ledger::openLedger(setting());
    ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
    mysqlLedger_ = *mysqlLedger;
    // The pool belongs to the ledger: sharing its ownership keeps the ledger alive.
    pool_ = std::shared_ptr<ledger::ConnectionPool>(mysqlLedger_, &mysqlLedger_->pool());
  }

  std::shared_ptr<ledger::MysqlLedger> mysqlLedger_;
  std::shared_ptr<ledger::ConnectionPool> pool_;
};

}  // namespace corvane::testsupport
