// CreateTransaction against the test MariaDB server.

#include <gtest/gtest.h>

#include <barrier>
#include <ctime>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "ledger/mysql_ledger.h"
#include "ledger/statement_recorder.h"
#include "log/log.h"
#include "support/mysql_env.h"

namespace corvane::ledger {
namespace {

// Inserts records through the ledger and compares three views of the result: the record that
// insert() fills in, the row read back with plain SQL, and the statements that the recorder saw.
// On success insert() puts the new ID and the times into the caller's record; a refused record
// keeps ID 0. Several tests expect the first ID to be 1, so each test needs a table that is new
// and empty.
class InsertTest : public corvane::testsupport::MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    // Stops when the base set-up failed or skipped, since there is then no server to open the
    // ledger on.
    if (HasFatalFailure() || IsSkipped()) return;
    Options options;
    options.onStatement = recorder_.observer();
    auto mysqlLedger = openLedger(setting(), options);
    ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
    mysqlLedger_ = *mysqlLedger;
  }

  // Tests vary the hash, which has the unique index, and sometimes the id, which may repeat:
  // several records below share req-1.
  static TransferRecord record(const std::string& hash, const std::string& id = "req-1") {
    return TransferRecord{.TxId = id,
                          .Network = "eth",
                          .Coin = "usdt",
                          .From = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                          .To = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                          .Amount = "1000000",
                          .TxHash = hash};
  }

  // The default condition 1 holds for every row. The text goes into the statement as it is, so
  // callers quote their own values.
  std::uint64_t count(const std::string& where = "1") {
    auto r = rows("SELECT COUNT(*) FROM `corvane_transaction` WHERE " + where);
    return r.empty() ? 0 : std::stoull(r[0].at(0).value_or("0"));
  }

  // The local wall-clock text of `t` as a datetime(3) column shows it.
  static std::string localText(TimePoint t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // A datetime column keeps no zone, so the texts match only if the ledger writes local time as
    // well.
    localtime_r(&secs, &tm);
    std::ostringstream out;
    // Width and fill keep the leading zeros: 1704067200007 ms splits into 1704067200 seconds and
    // 7, printed as .007 and not .7.
    out << std::put_time(&tm, "%Y-%m-%d %H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
        << ms % 1000;
    return out.str();
  }

  // Declared before the ledger, so it is destroyed after it and its observer stays valid for as
  // long as the ledger can send statements.
  StatementRecorder recorder_;
  std::shared_ptr<MysqlLedger> mysqlLedger_;
};

TEST_F(InsertTest, FreshRecordsGetTheirIdsAndOneTime) {
  log::Capture logs;
  std::vector<TransferRecord> records;
  for (int i = 0; i < 3; ++i) {
    records.push_back(
        record("0x" + std::string(63, '0') + std::to_string(i), "r" + std::to_string(i)));
    // Passes the element in the vector, not a copy, so the ID and times filled in are there for
    // the second loop.
    auto saved = mysqlLedger_->insert(records.back());
    ASSERT_TRUE(saved) << saved.error().message();
  }
  for (int i = 0; i < 3; ++i) {
    const TransferRecord& r = records[static_cast<std::size_t>(i)];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.ID, static_cast<std::uint64_t>(i + 1));
    ASSERT_TRUE(r.CreatedAt && r.UpdatedAt);
    EXPECT_EQ(*r.CreatedAt, *r.UpdatedAt);
    // The column keeps milliseconds. A finer part in the record would make it differ from its own
    // row.
    EXPECT_EQ(r.CreatedAt->time_since_epoch() % std::chrono::milliseconds(1),
              std::chrono::nanoseconds(0));
    EXPECT_FALSE(r.DeletedAt);
    auto row = rows(
        "SELECT `created_at`, `updated_at`, `deleted_at` IS NULL, `tx_id`, `network`, `coin`, "
        "`from`, `to`, `amount`, `tx_hash` FROM `corvane_transaction` WHERE `id` = " +
        std::to_string(r.ID));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], localText(*r.CreatedAt));
    EXPECT_EQ(row[0][1], row[0][0]);
    EXPECT_EQ(row[0][2], "1");
    EXPECT_EQ(row[0][3], r.TxId);
    EXPECT_EQ(row[0][4], "eth");
    EXPECT_EQ(row[0][5], "usdt");
    EXPECT_EQ(row[0][6], r.From);
    EXPECT_EQ(row[0][7], r.To);
    EXPECT_EQ(row[0][8], "1000000");
    EXPECT_EQ(row[0][9], r.TxHash);
  }
  EXPECT_TRUE(logs.entries().empty()) << logs.entries()[0].line;

  // One transaction per insert, named columns, values bound.
  std::vector<std::string> sqls;
  // Leaves out what the opening sent, such as the schema statements, so only the inserts are
  // counted: three records with three statements each make nine.
  for (const auto& s : recorder_.sent()) {
    if (s.sql == "START TRANSACTION" || s.sql == "COMMIT" || s.sql.starts_with("INSERT")) {
      sqls.push_back(s.sql);
    }
  }
  ASSERT_EQ(sqls.size(), 9u);
  EXPECT_EQ(sqls[0], "START TRANSACTION");
  // The id comes from the INSERT itself through RETURNING, so no second query is needed for it.
  // The id column is not named because the records came with ID 0, which leaves the number to the
  // server.
  EXPECT_EQ(sqls[1],
            "INSERT INTO `corvane_transaction` (`created_at`,`updated_at`,`deleted_at`,`tx_id`,"
            "`network`,`coin`,`from`,`to`,`amount`,`tx_hash`) VALUES (?,?,?,?,?,?,?,?,?,?) "
            "RETURNING `id`");
  EXPECT_EQ(sqls[2], "COMMIT");
}

TEST_F(InsertTest, EmptyTextsAreEmptyStringsAndOnlyOneEmptyHash) {
  // Untouched text fields must be stored as '' and not as NULL.
  TransferRecord empty;
  ASSERT_TRUE(mysqlLedger_->insert(empty));
  EXPECT_EQ(empty.ID, 1u);
  EXPECT_EQ(count("`tx_id` = '' AND `network` = '' AND `coin` = '' AND `from` = '' AND `to` = '' "
                  "AND `amount` = '' AND `tx_hash` = ''"),
            1u);
  // A unique index allows many NULLs but only one '', so a second record without a hash is
  // refused.
  TransferRecord second;
  auto again = mysqlLedger_->insert(second);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("Error 1062 (23000): Duplicate entry ''"))
      << again.error().message();
  EXPECT_EQ(second.ID, 0u);
  EXPECT_EQ(count(), 1u);
}

TEST_F(InsertTest, FourByteUtf8IdIsStoredIntact) {
  // The database itself defaults to latin1; the table must not.
  const std::string id = "转账-\xF0\x9F\x98\x80-\xF0\x9D\x84\x9E-\xC3\xA9";
  TransferRecord r = record("0xutf8", id);
  auto saved = mysqlLedger_->insert(r);
  ASSERT_TRUE(saved) << saved.error().message();
  // HEX shows the stored bytes and CHAR_LENGTH shows how the column reads them. The id has 19
  // bytes but 8 characters: two Chinese signs, three dashes, an emoji, a clef and an accented e. A
  // latin1 column would count bytes instead.
  auto row = rows("SELECT HEX(`tx_id`), CHAR_LENGTH(`tx_id`) FROM `corvane_transaction`");
  ASSERT_EQ(row.size(), 1u);
  std::string hex;
  // Unsigned, because a plain char such as F0 may be negative and would then print as FFFFFFF0.
  for (unsigned char c : id) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", c);
    hex += b;
  }
  EXPECT_EQ(row[0][0], hex);
  EXPECT_EQ(row[0][1], "8");
}

TEST_F(InsertTest, DuplicateHashReturnsTheServerErrorAndRollsBack) {
  TransferRecord first = record("0xdup", "a");
  ASSERT_TRUE(mysqlLedger_->insert(first));
  TransferRecord second = record("0xdup", "b");
  auto dup = mysqlLedger_->insert(second);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(),
            "Error 1062 (23000): Duplicate entry '0xdup' for key "
            "'idx_corvane_transaction_tx_hash'");
  EXPECT_EQ(second.ID, 0u);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(count("`tx_id` = 'b'"), 0u);
  auto sent = recorder_.sent();
  ASSERT_GE(sent.size(), 2u);
  // The last two statements are the refused INSERT and the ROLLBACK that ends its transaction;
  // without the latter the connection would go back to the pool with a transaction open.
  EXPECT_TRUE(sent[sent.size() - 2].sql.starts_with("INSERT"));
  EXPECT_FALSE(sent[sent.size() - 2].ok);
  EXPECT_EQ(sent.back().sql, "ROLLBACK");
  EXPECT_TRUE(sent.back().ok);

  // The connection is fine for the next insert, which gets the next free id.
  TransferRecord third = record("0xother", "c");
  ASSERT_TRUE(mysqlLedger_->insert(third));
  // Greater and not exactly one more, because InnoDB does not give back the number that the
  // refused insert used up.
  EXPECT_GT(third.ID, first.ID);
  EXPECT_EQ(count(), 2u);
}

TEST_F(InsertTest, ManyConcurrentDistinctInsertsAreAllStored) {
  constexpr int kThreads = 32;
  constexpr int kEach = 8;
  // Sized before the threads start, and each thread touches only its own inner list, so no lock is
  // needed. The errors list is shared and takes the mutex.
  std::vector<std::vector<TransferRecord>> done(kThreads);
  std::vector<std::string> errors;
  std::mutex mu;
  // Holds the threads until all 32 are running, so that their inserts overlap instead of following
  // one another.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // Thread 3 at step 5 gives hash 0xc3_5 and id 29, so no two of the 256 records clash.
        TransferRecord r = record("0xc" + std::to_string(t) + "_" + std::to_string(i),
                                  std::to_string(t * kEach + i));
        auto saved = mysqlLedger_->insert(r);
        if (!saved) {
          std::lock_guard lock(mu);
          errors.push_back(saved.error().message());
        }
        done[static_cast<std::size_t>(t)].push_back(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(errors.empty()) << errors[0];
  EXPECT_EQ(count(), static_cast<std::uint64_t>(kThreads * kEach));
  std::map<std::string, std::string> stored;  // id -> hash
  for (const auto& r : rows("SELECT `id`, `tx_hash` FROM `corvane_transaction`")) {
    stored[r[0].value_or("")] = r[1].value_or("");
  }
  std::set<std::uint64_t> ids;
  for (const auto& list : done) {
    for (const auto& r : list) {
      EXPECT_TRUE(ids.insert(r.ID).second) << "id " << r.ID << " given twice";
      // Matches each returned ID with its own hash, which would catch an ID taken from another
      // thread's insert.
      EXPECT_EQ(stored[std::to_string(r.ID)], r.TxHash);
    }
  }
  // The pool keeps no more idle connections than were in use at once.
  EXPECT_LE(mysqlLedger_->pool().idleCount(), static_cast<std::size_t>(kThreads));
  EXPECT_GE(mysqlLedger_->pool().idleCount(), 1u);
}

TEST_F(InsertTest, TwoConcurrentInsertsOfOneHashStoreExactlyOne) {
  // One round may happen to run in sequence, so the race is repeated with a new hash each time.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string hash = "0xrace" + std::to_string(round);
    std::barrier start(2);
    TransferRecord records[2] = {record(hash, "x"), record(hash, "y")};
    Status results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      // i is captured by value because the loop goes on changing it while the thread runs; each
      // thread writes only its own result and record.
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = mysqlLedger_->insert(records[i]);
      });
    }
    for (auto& t : threads) t.join();
    // One has a value and the other has not: exactly one insert won, and either may.
    EXPECT_NE(results[0].has_value(), results[1].has_value());
    for (int i = 0; i < 2; ++i) {
      if (results[i]) {
        EXPECT_GT(records[i].ID, 0u);
      } else {
        EXPECT_EQ(records[i].ID, 0u);
        EXPECT_TRUE(results[i].error().message().starts_with("Error 1062 (23000)"))
            << results[i].error().message();
      }
    }
    EXPECT_EQ(count("`tx_hash` = '" + hash + "'"), 1u);
  }
}

TEST_F(InsertTest, ConnectionDroppedByTheServerIsNotReused) {
  TransferRecord first = record("0xk1");
  ASSERT_TRUE(mysqlLedger_->insert(first));
  // Without an idle connection there would be nothing to kill and the test would prove nothing.
  ASSERT_GE(mysqlLedger_->pool().idleCount(), 1u);
  // The server ends every connection of the ledger's user while they sit idle.
  auto ids = rows("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = " +
                  admin_->literal(env_.user) + " AND DB = " + admin_->literal(db_));
  ASSERT_FALSE(ids.empty());
  for (const auto& r : ids) ASSERT_TRUE(admin_->exec("KILL CONNECTION " + r[0].value_or("0")));

  TransferRecord second = record("0xk2");
  auto saved = mysqlLedger_->insert(second);
  // The dropped connection must not reach the caller as an error, and the count below shows that
  // the record was stored once.
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(count(), 2u);
}

TEST_F(InsertTest, InsertThatTheTableRefusesIsReportedAndNothingStored) {
  TransferRecord first = record("0xm1");
  ASSERT_TRUE(mysqlLedger_->insert(first));
  // The statement is prepared and kept per connection; the table changes under it.
  ASSERT_TRUE(admin_->exec("ALTER TABLE `corvane_transaction` DROP COLUMN `amount`"));
  TransferRecord second = record("0xm2");
  auto refused = mysqlLedger_->insert(second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message().starts_with("Error 1054 (42S22): Unknown column "
                                            "'amount'"))
      << refused.error().message();
  EXPECT_EQ(second.ID, 0u);
  EXPECT_EQ(count(), 1u);

  // The column returns at the end of the table, which does no harm because the INSERT names its
  // columns.
  ASSERT_TRUE(admin_->exec("ALTER TABLE `corvane_transaction` ADD `amount` longtext"));
  TransferRecord third = record("0xm3");
  auto saved = mysqlLedger_->insert(third);
  ASSERT_TRUE(saved) << saved.error().message();
  // Only the third record counts: the first lost its amount with the old column and now holds NULL
  // there.
  EXPECT_EQ(count("`amount` = '1000000'"), 1u);
}

TEST_F(InsertTest, GivenTimesAndIdAreKept) {
  // A leap day one second and a bit before midnight UTC, with milliseconds, so a slip in the date
  // or fraction shows.
  const TimePoint created = std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} +
                            std::chrono::hours{23} + std::chrono::minutes{59} +
                            std::chrono::seconds{58} + std::chrono::milliseconds{123};
  TransferRecord r = record("0xgiven");
  // Any ID other than 0 is taken as given instead of being left to the server.
  r.ID = 4242;
  r.CreatedAt = created;
  ASSERT_TRUE(mysqlLedger_->insert(r));
  EXPECT_EQ(r.ID, 4242u);
  EXPECT_EQ(*r.CreatedAt, created);
  ASSERT_TRUE(r.UpdatedAt);
  // The missing update time is filled with the current time, not copied from the given creation
  // time.
  EXPECT_NE(*r.UpdatedAt, created);
  auto row = rows("SELECT `created_at` FROM `corvane_transaction` WHERE `id` = 4242");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], localText(created));
  // The next record without an id follows it.
  TransferRecord next = record("0xnext");
  ASSERT_TRUE(mysqlLedger_->insert(next));
  // Storing 4242 moved the table's counter past it.
  EXPECT_EQ(next.ID, 4243u);
}

}  // namespace
}  // namespace corvane::ledger
