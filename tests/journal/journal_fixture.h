#pragma once
// JournalMysqlTest: the ledger's tables and the journal's store over the same pool, in a
// fresh database of the test's own.

#include <gtest/gtest.h>

#include <memory>

#include "journal/mysql_store.h"
#include "support/ledger_fixture.h"

namespace corvane::journal {

class JournalMysqlTest : public corvane::testsupport::MysqlLedgerTest {
 protected:
  void SetUp() override {
    MysqlLedgerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto store = openStore(pool_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = *store;
  }

  std::shared_ptr<MysqlStore> store_;
};

}  // namespace corvane::journal
