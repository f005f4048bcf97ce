// A transaction the server aborts to break a lock cycle (or, on a Galera cluster, to
// settle a write conflict between nodes) was rolled back whole: inTransaction runs it
// again, a bounded number of times; any other failure ends it at once.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ledger/host.h"
#include "ledger/transaction.h"
#include "support/mysql_env.h"

namespace corvane::ledger {
namespace {

using namespace std::chrono_literals;

class TransactionTest : public corvane::testsupport::MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(admin_->exec("CREATE TABLE t (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB"));
    ASSERT_TRUE(admin_->exec("INSERT INTO t VALUES (1, 0), (2, 0)"));
    // Rows that make the other side of a lock cycle the heavier transaction, so that the
    // server picks the test's own transaction as the one to abort.
    ASSERT_TRUE(admin_->exec("CREATE TABLE bulk (id INT PRIMARY KEY, v INT NOT NULL)"));
    ASSERT_TRUE(
        admin_->exec("INSERT INTO bulk SELECT seq, 0 FROM seq_1_to_2000"));  // the Sequence engine
    auto endpoint = parseHost(env_.host);
    ASSERT_TRUE(endpoint);
    pool_ = std::make_unique<ConnectionPool>(
        ConnectSettings{*endpoint, env_.user, env_.password, db_}, nullptr);
  }

  // Takes row 2, then row 1 while a heavier transaction holds row 1 and waits for row 2:
  // the server aborts `conn`'s transaction with a deadlock.
  Status loseALockCycle(Connection& conn) {
    auto heavy = testsupport::MysqlAdmin::connect(env_, db_);
    EXPECT_TRUE(heavy) << heavy.error().message();
    if (!heavy) return heavy.error();
    EXPECT_TRUE((*heavy)->exec("START TRANSACTION"));
    EXPECT_TRUE((*heavy)->exec("UPDATE bulk SET v = v + 1"));
    EXPECT_TRUE((*heavy)->exec("UPDATE t SET v = v + 100 WHERE id = 1"));
    if (auto mine = conn.exec("UPDATE t SET v = v + 1 WHERE id = 2"); !mine) return mine;
    std::thread other([&] {
      EXPECT_TRUE((*heavy)->exec("UPDATE t SET v = v + 100 WHERE id = 2"));
      EXPECT_TRUE((*heavy)->exec("COMMIT"));
    });
    std::this_thread::sleep_for(300ms);
    Status last = conn.exec("UPDATE t SET v = v + 1 WHERE id = 1");
    other.join();
    return last;
  }

  std::string value(int id) {
    auto r = rows("SELECT v FROM t WHERE id = " + std::to_string(id));
    return r.size() == 1 && r[0][0] ? *r[0][0] : "?";
  }

  std::unique_ptr<ConnectionPool> pool_;
};

TEST_F(TransactionTest, AConflictAbortIsRunAgainAndCommitted) {
  int runs = 0;
  auto out = inTransaction<int>(*pool_, [&](Connection& conn) -> Result<int> {
    ++runs;
    if (runs == 1) {
      Status lost = loseALockCycle(conn);
      EXPECT_FALSE(lost);
      EXPECT_EQ(conn.lastError(), kDeadlock);
      if (!lost) return lost.error();
    }
    if (auto s = conn.exec("UPDATE t SET v = v + 1 WHERE id = 1"); !s) return s.error();
    if (auto s = conn.exec("UPDATE t SET v = v + 1 WHERE id = 2"); !s) return s.error();
    return runs;
  });
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, 2);
  // The heavy side's writes and one run of the body; nothing of the aborted run.
  EXPECT_EQ(value(1), "101");
  EXPECT_EQ(value(2), "101");
}

TEST_F(TransactionTest, ConflictsEveryTimeEndAfterTheLastAttempt) {
  unsigned runs = 0;
  auto out = inTransaction<int>(*pool_, [&](Connection& conn) -> Result<int> {
    ++runs;
    Status lost = loseALockCycle(conn);
    if (!lost) return lost.error();
    return 0;
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(runs, kConflictAttempts);
  EXPECT_NE(out.error().message().find("Error 1213"), std::string::npos) << out.error().message();
  EXPECT_EQ(value(1), std::to_string(100 * kConflictAttempts));
}

TEST_F(TransactionTest, OtherFailuresAreNotRunAgainAndLeaveNothing) {
  int runs = 0;
  auto out = inTransaction<int>(*pool_, [&](Connection& conn) -> Result<int> {
    ++runs;
    if (auto s = conn.exec("UPDATE t SET v = 7 WHERE id = 1"); !s) return s.error();
    if (auto s = conn.exec("INSERT INTO t VALUES (2, 0)"); !s) return s.error();  // duplicate
    return 0;
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(runs, 1);
  EXPECT_NE(out.error().message().find("Error 1062"), std::string::npos) << out.error().message();
  EXPECT_EQ(value(1), "0");
  // A later statement that succeeds clears the connection's last error.
  auto lease = pool_->acquire();
  ASSERT_TRUE(lease);
  EXPECT_FALSE((*lease)->exec("INSERT INTO t VALUES (2, 0)"));
  EXPECT_EQ((*lease)->lastError(), 1062u);
  EXPECT_TRUE((*lease)->exec("SELECT 1"));
  EXPECT_EQ((*lease)->lastError(), 0u);
}

}  // namespace
}  // namespace corvane::ledger
