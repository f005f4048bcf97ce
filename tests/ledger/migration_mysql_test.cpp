// The ledger table at start-up, against the test MariaDB server: created exactly, left
// alone once created, extended but never shrunk, and a failing change does not stop
// start-up.

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "ledger/migration.h"
#include "ledger/mysql_ledger.h"
#include "ledger/statement_recorder.h"
#include "log/log.h"
#include "support/mysql_env.h"

namespace corvane::ledger {
namespace {

using corvane::testsupport::SqlRow;

// Prepares a table by hand through admin_ or leaves the database empty, opens the ledger, and
// compares two views of the outcome: the schema statements seen by a StatementRecorder and the
// table as information_schema reports it. The migration runs inside the opening, so a refused
// statement shows up in the recorder while the opening itself still succeeds. Several tests then
// open again with a new recorder, to show that the first run left nothing to change. The last test
// calls migrate directly, because it has to choose the version rules itself.
class MigrationTest : public corvane::testsupport::MysqlTest {
 protected:
  // The recorder is attached before the opening starts, so it sees the migration's statements too.
  // A test that opens twice passes a new recorder, which keeps the second run's changes apart from
  // the first's.
  Result<std::shared_ptr<MysqlLedger>> open(StatementRecorder& recorder) {
    Options options;
    options.onStatement = recorder.observer();
    return openLedger(setting(), options);
  }

  // COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, default (SQL NULL and 'NULL' both "-"),
  // EXTRA, COLUMN_COMMENT: one text per column.
  std::vector<std::string> columns() {
    std::vector<std::string> out;
    for (const auto& r :
         rows("SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, "
              "IF(COLUMN_DEFAULT IS NULL OR COLUMN_DEFAULT = 'NULL', '-', COLUMN_DEFAULT), EXTRA, "
              "COLUMN_COMMENT FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
              "AND TABLE_NAME = 'corvane_transaction' ORDER BY ORDINAL_POSITION")) {
      std::string line;
      // Values are joined by single spaces, and an empty one still adds its space: a column with
      // no EXTRA and no comment ends in "-" and two spaces. SQL NULL becomes "<null>", which keeps
      // it apart from empty text.
      for (const auto& v : r) line += (line.empty() ? "" : " ") + v.value_or("<null>");
      out.push_back(line);
    }
    return out;
  }

  // INDEX_NAME NON_UNIQUE SEQ_IN_INDEX COLUMN_NAME, one text per index column.
  std::vector<std::string> indexes() {
    // BINARY sorts by bytes, which puts the capitals of PRIMARY before "idx_"; a collation that
    // ignores case would put it after. The second field is NON_UNIQUE, so 0 marks a unique index.
    std::vector<std::string> out;
    for (const auto& r :
         rows("SELECT CONCAT_WS(' ', INDEX_NAME, NON_UNIQUE, SEQ_IN_INDEX, COLUMN_NAME) FROM "
              "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
              "'corvane_transaction' ORDER BY BINARY INDEX_NAME, SEQ_IN_INDEX")) {
      out.push_back(r.at(0).value_or(""));
    }
    return out;
  }

  std::string showCreate() {
    // The first column of the result is the table's name, the second the full statement.
    auto r = rows("SHOW CREATE TABLE `corvane_transaction`");
    return r.empty() ? "" : r[0].at(1).value_or("");
  }

  std::string tableCollation() {
    auto r = rows(
        "SELECT TABLE_COLLATION FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = 'corvane_transaction'");
    return r.empty() ? "" : r[0].at(0).value_or("");
  }

  // The condition is pasted into the SQL as it stands; the default "1" is true for every row.
  std::uint64_t count(const std::string& where = "1") {
    auto r = rows("SELECT COUNT(*) FROM `corvane_transaction` WHERE " + where);
    return r.empty() ? 0 : std::stoull(r[0].at(0).value_or("0"));
  }
};

// The trailing spaces belong to the expected text: two where EXTRA and comment are both empty, one
// after auto_increment, where only the comment is.
const std::vector<std::string> kExpectedColumns = {
    "id bigint(20) unsigned NO - auto_increment ",
    "created_at datetime(3) YES -  ",
    "updated_at datetime(3) YES -  ",
    "deleted_at datetime(3) YES -  ",
    "tx_id longtext YES -  ",
    "network longtext YES -  ",
    "coin longtext YES -  ",
    "from longtext YES -  ",
    "to longtext YES -  ",
    "amount longtext YES -  ",
    "tx_hash varchar(200) YES -  ",
};
const std::vector<std::string> kExpectedIndexes = {
    "PRIMARY 0 1 id",
    "idx_corvane_transaction_deleted_at 1 1 deleted_at",
    "idx_corvane_transaction_tx_hash 0 1 tx_hash",
};

TEST_F(MigrationTest, FirstStartCreatesExactlyTheTableAndTheNextChangesNothing) {
  // Captures from before the first opening until the end of the test, so the final check covers
  // the repeated starts as well.
  log::Capture logs;
  StatementRecorder first;
  auto mysqlLedger = open(first);
  ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();

  EXPECT_EQ(columns(), kExpectedColumns);
  EXPECT_EQ(indexes(), kExpectedIndexes);
  // utf8mb4 although the database's own default is latin1.
  EXPECT_EQ(rows("SELECT @@character_set_database")[0][0], "latin1");
  // Only the beginning is compared, because the default collation of utf8mb4 depends on the
  // server.
  EXPECT_TRUE(tableCollation().starts_with("utf8mb4")) << tableCollation();
  // The plain index on deleted_at is not a constraint, so the primary key and the unique hash are
  // the two rows.
  auto constraints = rows(
      "SELECT CONSTRAINT_TYPE FROM information_schema.TABLE_CONSTRAINTS WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'corvane_transaction' ORDER BY 1");
  ASSERT_EQ(constraints.size(), 2u);  // no foreign keys, no checks
  EXPECT_EQ(constraints[0][0], "PRIMARY KEY");
  EXPECT_EQ(constraints[1][0], "UNIQUE");
  auto options = rows(
      "SELECT TABLE_COMMENT, CREATE_OPTIONS FROM information_schema.TABLES WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'corvane_transaction'");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0][0], "");
  EXPECT_EQ(options[0][1], "");

  auto changes = first.schemaChanges();
  // A single statement, since CREATE TABLE brings both indexes with it and leaves nothing for the
  // index step.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].sql.starts_with("CREATE TABLE `corvane_transaction`"));
  EXPECT_TRUE(changes[0].ok) << changes[0].error;

  // The full definition is kept as text, so a later start that altered anything in it would show,
  // even something the other checks do not look at.
  std::string before = showCreate();
  for (int start = 0; start < 2; ++start) {
    StatementRecorder again;
    auto next = open(again);
    ASSERT_TRUE(next) << next.error().message();
    // The text after << is evaluated only when the check fails, that is, when there is a first
    // element to read.
    EXPECT_TRUE(again.schemaChanges().empty()) << again.schemaChanges()[0].sql;
    EXPECT_FALSE(again.sent().empty());  // the recorder did see the opening
  }
  EXPECT_EQ(showCreate(), before);
  EXPECT_TRUE(logs.entries().empty()) << logs.entries()[0].line;
}

TEST_F(MigrationTest, MissingColumnIsAddedAndOldRowsHoldNull) {
  // A complete table except for amount, in latin1 so that a changed character set would show.
  ASSERT_TRUE(admin_->exec(
      "CREATE TABLE `corvane_transaction` (`id` bigint unsigned AUTO_INCREMENT, "
      "`created_at` datetime(3) NULL, `updated_at` datetime(3) NULL, `deleted_at` datetime(3) "
      "NULL, `tx_id` longtext, `network` longtext, `coin` longtext, `from` longtext, `to` "
      "longtext, `tx_hash` varchar(200), PRIMARY KEY (`id`), INDEX "
      "`idx_corvane_transaction_deleted_at` (`deleted_at`), UNIQUE INDEX "
      "`idx_corvane_transaction_tx_hash` (`tx_hash`)) DEFAULT CHARSET=latin1"));
  // The two hashes differ because this table already has its unique index.
  ASSERT_TRUE(admin_->exec(
      "INSERT INTO `corvane_transaction` (`tx_id`, `network`, `coin`, `from`, `to`, `tx_hash`) "
      "VALUES ('a', 'eth', 'eth', 'f', 't', 'h1'), ('b', 'tron', 'trx', 'f', 't', 'h2')"));

  StatementRecorder recorder;
  auto mysqlLedger = open(recorder);
  ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
  auto changes = recorder.schemaChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].sql, "ALTER TABLE `corvane_transaction` ADD `amount` longtext");

  auto cols = columns();
  ASSERT_EQ(cols.size(), 11u);
  EXPECT_EQ(cols.back(), "amount longtext YES -  ");  // added at the end, never reordered
  EXPECT_EQ(count("`amount` IS NULL"), 2u);
  EXPECT_EQ(count(), 2u);
  // An existing table keeps its character set.
  EXPECT_TRUE(tableCollation().starts_with("latin1")) << tableCollation();

  TransferRecord record{.TxId = "c",
                        .Network = "eth",
                        .Coin = "usdt",
                        .From = "f",
                        .To = "t",
                        .Amount = "5",
                        .TxHash = "h3"};
  // Writes through the opened ledger, which shows that the added column is in use and not just
  // present.
  ASSERT_TRUE((*mysqlLedger)->insert(record));
  EXPECT_EQ(count("`amount` = '5'"), 1u);

  // amount now stands after tx_hash, unlike in a newly created table. The second opening still
  // finds nothing to do: columns are matched by name, not by position.
  StatementRecorder again;
  ASSERT_TRUE(open(again));
  EXPECT_TRUE(again.schemaChanges().empty()) << again.schemaChanges()[0].sql;
}

TEST_F(MigrationTest, RepeatedHashWithoutUniqueIndexFailsQuietlyAndStartGoesOn) {
  // The tx_hash index is left out, which is what lets the next statement store the same hash
  // twice.
  ASSERT_TRUE(admin_->exec(
      "CREATE TABLE `corvane_transaction` (`id` bigint unsigned AUTO_INCREMENT, "
      "`created_at` datetime(3) NULL, `updated_at` datetime(3) NULL, `deleted_at` datetime(3) "
      "NULL, `tx_id` longtext, `network` longtext, `coin` longtext, `from` longtext, `to` "
      "longtext, `amount` longtext, `tx_hash` varchar(200), PRIMARY KEY (`id`), INDEX "
      "`idx_corvane_transaction_deleted_at` (`deleted_at`)) DEFAULT CHARSET=utf8mb4"));
  ASSERT_TRUE(
      admin_->exec("INSERT INTO `corvane_transaction` (`tx_id`, `tx_hash`) VALUES ('a', 'same'), "
                   "('b', 'same')"));

  log::Capture logs;
  StatementRecorder recorder;
  auto mysqlLedger = open(recorder);
  ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
  auto changes = recorder.schemaChanges();
  ASSERT_EQ(changes.size(), 1u);
  // A tx_hash that is not unique differs from its definition: the column step brings
  // the unique index, and the repeated hash refuses it.
  EXPECT_EQ(changes[0].sql,
            "ALTER TABLE `corvane_transaction` MODIFY COLUMN `tx_hash` varchar(200), ADD "
            "UNIQUE INDEX `idx_corvane_transaction_tx_hash` (`tx_hash`)");
  // The statement failed although the opening above succeeded; the recorder is where the failure
  // can be seen, as the log stays empty.
  EXPECT_FALSE(changes[0].ok);
  EXPECT_TRUE(changes[0].error.starts_with("Error 1062 (23000): Duplicate entry 'same'"))
      << changes[0].error;
  EXPECT_TRUE(logs.entries().empty()) << logs.entries()[0].line;

  // Changing the column and adding the index are one ALTER TABLE, so the refusal leaves neither
  // behind.
  EXPECT_EQ(indexes(), (std::vector<std::string>{
                           "PRIMARY 0 1 id",
                           "idx_corvane_transaction_deleted_at 1 1 deleted_at",
                       }));
  // Without the unique index a repeated hash is an ordinary row, and insert accepts it. The rows
  // made above hold ids 1 and 2, so the id that insert writes into the record has to be larger.
  for (const char* id : {"c", "d"}) {
    TransferRecord record{.TxId = id, .TxHash = "same"};
    auto saved = (*mysqlLedger)->insert(record);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_GT(record.ID, 2u);
  }
  // Two rows from the preparation and two from the loop.
  EXPECT_EQ(count("`tx_hash` = 'same'"), 4u);
}

TEST_F(MigrationTest, RepeatedHashEndsTheMigrationBeforeTheIndexStep) {
  // Neither index exists: the failing column step comes first and ends the run, so the
  // deleted_at index is not created either.
  ASSERT_TRUE(admin_->exec(
      "CREATE TABLE `corvane_transaction` (`id` bigint unsigned AUTO_INCREMENT, "
      "`created_at` datetime(3) NULL, `updated_at` datetime(3) NULL, `deleted_at` datetime(3) "
      "NULL, `tx_id` longtext, `network` longtext, `coin` longtext, `from` longtext, `to` "
      "longtext, `amount` longtext, `tx_hash` varchar(200), PRIMARY KEY (`id`)) DEFAULT "
      "CHARSET=utf8mb4"));
  ASSERT_TRUE(admin_->exec(
      "INSERT INTO `corvane_transaction` (`tx_id`, `tx_hash`) VALUES ('a', 'x'), ('b', 'x')"));
  StatementRecorder recorder;
  auto mysqlLedger = open(recorder);
  ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
  auto changes = recorder.schemaChanges();
  // One recorded change means that the CREATE INDEX for deleted_at was never sent, although that
  // index is missing as well.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].sql.starts_with(
      "ALTER TABLE `corvane_transaction` MODIFY COLUMN `tx_hash` varchar(200)"))
      << changes[0].sql;
  EXPECT_FALSE(changes[0].ok);
  EXPECT_EQ(indexes(), (std::vector<std::string>{"PRIMARY 0 1 id"}));
  TransferRecord record{.TxId = "c", .TxHash = "x"};
  // The ledger stays usable after the broken-off migration; the third row with hash "x" is
  // accepted because nothing makes it unique.
  ASSERT_TRUE((*mysqlLedger)->insert(record));
  EXPECT_EQ(count("`tx_hash` = 'x'"), 3u);
}

TEST_F(MigrationTest, NonUniqueHashWithoutRepeatsBecomesUniqueOnce) {
  struct Case {
    const char* name;
    // Pasted behind the deleted_at index, so a value that is not empty has to begin with a comma.
    const char* hashIndex;  // the table's own index on tx_hash
    std::vector<std::string> want;
  };
  // In the second case the wanted index name is taken, so the column is declared UNIQUE without a
  // name and the server names the new index after the column, tx_hash. Both indexes are then
  // listed, the plain one with 1 and the unique one with 0.
  const Case cases[] = {
      {"no index",
       "",
       {"PRIMARY 0 1 id", "idx_corvane_transaction_deleted_at 1 1 deleted_at",
        "idx_corvane_transaction_tx_hash 0 1 tx_hash"}},
      // Nothing is dropped: the plain index of the right name stays beside a unique one.
      {"plain index of that name",
       ", INDEX `idx_corvane_transaction_tx_hash` (`tx_hash`)",
       {"PRIMARY 0 1 id", "idx_corvane_transaction_deleted_at 1 1 deleted_at",
        "idx_corvane_transaction_tx_hash 1 1 tx_hash", "tx_hash 0 1 tx_hash"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own table, and the one from the previous case would make CREATE TABLE
    // fail.
    ASSERT_TRUE(admin_->exec("DROP TABLE IF EXISTS `corvane_transaction`"));
    ASSERT_TRUE(admin_->exec(
        std::string("CREATE TABLE `corvane_transaction` (`id` bigint unsigned AUTO_INCREMENT, "
                    "`created_at` datetime(3) NULL, `updated_at` datetime(3) NULL, `deleted_at` "
                    "datetime(3) NULL, `tx_id` longtext, `network` longtext, `coin` longtext, "
                    "`from` longtext, `to` longtext, `amount` longtext, `tx_hash` varchar(200), "
                    "PRIMARY KEY (`id`), INDEX `idx_corvane_transaction_deleted_at` "
                    "(`deleted_at`)") +
        c.hashIndex + ") DEFAULT CHARSET=utf8mb4"));
    // Different hashes, so the unique index can be built; the test before this one covers the
    // repeated case.
    ASSERT_TRUE(admin_->exec(
        "INSERT INTO `corvane_transaction` (`tx_id`, `tx_hash`) VALUES ('a', 'x'), ('b', 'y')"));
    StatementRecorder recorder;
    auto mysqlLedger = open(recorder);
    ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
    auto changes = recorder.schemaChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].ok) << changes[0].sql << ": " << changes[0].error;
    EXPECT_EQ(indexes(), c.want);
    // Hash "x" is already stored, so the refusal shows that the new index is enforced, not merely
    // listed.
    TransferRecord repeat{.TxId = "c", .TxHash = "x"};
    EXPECT_FALSE((*mysqlLedger)->insert(repeat));

    StatementRecorder again;
    // What counts is that the column is unique, not which index makes it so. Otherwise the second
    // case would gain another unique index at every start.
    ASSERT_TRUE(open(again));
    EXPECT_TRUE(again.schemaChanges().empty()) << again.schemaChanges()[0].sql;
  }
}

TEST_F(MigrationTest, DifferingColumnsAreModifiedOthersLeftAlone) {
  // Three columns differ: created_at has no fraction, network differs in type, nullability and
  // default, and coin has a comment. The note column and its index are unknown to the record.
  ASSERT_TRUE(admin_->exec(
      "CREATE TABLE `corvane_transaction` (`id` bigint unsigned AUTO_INCREMENT, "
      "`created_at` datetime NULL, `updated_at` datetime(3) NULL, `deleted_at` datetime(3) "
      "NULL, `tx_id` longtext, `network` varchar(10) NOT NULL DEFAULT 'eth', `coin` longtext "
      "COMMENT 'code', `from` longtext, `to` longtext, `amount` longtext, `tx_hash` "
      "varchar(200), `note` text NOT NULL, PRIMARY KEY (`id`), INDEX `idx_note` (`note`(10)), "
      "INDEX `idx_corvane_transaction_deleted_at` (`deleted_at`), UNIQUE INDEX "
      "`idx_corvane_transaction_tx_hash` (`tx_hash`)) DEFAULT CHARSET=utf8mb4"));
  StatementRecorder recorder;
  auto mysqlLedger = open(recorder);
  ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
  std::vector<std::string> sqls;
  for (const auto& c : recorder.schemaChanges()) {
    EXPECT_TRUE(c.ok) << c.sql << ": " << c.error;
    sqls.push_back(c.sql);
  }
  // One statement for each differing column, in record order: the three differences of network are
  // settled together, because MODIFY COLUMN restates the whole definition.
  EXPECT_EQ(sqls, (std::vector<std::string>{
                      "ALTER TABLE `corvane_transaction` MODIFY COLUMN `created_at` "
                      "datetime(3) NULL",
                      "ALTER TABLE `corvane_transaction` MODIFY COLUMN `network` longtext",
                      "ALTER TABLE `corvane_transaction` MODIFY COLUMN `coin` longtext",
                  }));
  // note keeps its type, its NOT NULL and its place at the end.
  auto expected = kExpectedColumns;
  expected.push_back("note text NO -  ");
  EXPECT_EQ(columns(), expected);
  auto idx = indexes();
  EXPECT_NE(std::find(idx.begin(), idx.end(), "idx_note 1 1 note"), idx.end());

  // Shows that the modified columns now read back as wanted; a difference that survived its MODIFY
  // would be sent again at every start.
  StatementRecorder again;
  ASSERT_TRUE(open(again));
  EXPECT_TRUE(again.schemaChanges().empty()) << again.schemaChanges()[0].sql;
}

TEST_F(MigrationTest, FirstFailingStatementEndsTheMigration) {
  // A `tx_hash` longer than 200 characters cannot become varchar(200); the columns
  // before it are added, and nothing after it runs.
  ASSERT_TRUE(
      admin_->exec("CREATE TABLE `corvane_transaction` (`id` bigint unsigned AUTO_INCREMENT, "
                   "`tx_hash` longtext, PRIMARY KEY (`id`)) DEFAULT CHARSET=utf8mb4"));
  // 300 characters cannot fit into varchar(200), so the server refuses the change instead of
  // cutting the value.
  ASSERT_TRUE(
      admin_->exec("INSERT INTO `corvane_transaction` (`tx_hash`) VALUES (REPEAT('x', 300))"));
  StatementRecorder recorder;
  auto mysqlLedger = open(recorder);
  ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
  auto changes = recorder.schemaChanges();
  // back() needs at least one element, so an empty list has to end the test here.
  ASSERT_FALSE(changes.empty());
  EXPECT_FALSE(changes.back().ok);
  EXPECT_EQ(changes.back().sql,
            "ALTER TABLE `corvane_transaction` MODIFY COLUMN `tx_hash` varchar(200), ADD "
            "UNIQUE INDEX `idx_corvane_transaction_tx_hash` (`tx_hash`)");
  // Everything before the last statement succeeded. Writing i + 1 < size avoids size - 1, which
  // would wrap around for an empty list.
  for (std::size_t i = 0; i + 1 < changes.size(); ++i) EXPECT_TRUE(changes[i].ok);
  // The nine missing columns were added before it; no index was attempted after it.
  EXPECT_EQ(changes.size(), 10u);
  // The two original columns plus the nine added ones, from created_at to amount. The additions
  // stay although a later statement failed.
  EXPECT_EQ(columns().size(), 11u);
}

TEST_F(MigrationTest, TwoOpeningsAtOnceOnAnEmptyDatabaseBothSucceed) {
  // Whether the two openings really overlap depends on timing, so the race is run several times,
  // each on an empty database.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    (void)admin_->exec("DROP TABLE IF EXISTS `corvane_transaction`");
    // Neither thread passes the barrier until both have arrived, so starting the first thread
    // earlier gives it no lead.
    std::barrier start(2);
    // Both slots start as errors, so a thread that never stored its result would fail the test.
    Result<std::shared_ptr<MysqlLedger>> results[2] = {Error("not run"), Error("not run")};
    StatementRecorder recorders[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      // i is captured by value because the loop goes on changing it. Each thread writes only to
      // its own result and recorder, so no lock is needed.
      threads[i] = std::thread([&, i] {
        start.arrive_and_wait();
        results[i] = open(recorders[i]);
      });
    }
    // Joined before any check: the results are complete only then, and an ASSERT that returned
    // with a running thread would end the program in the thread's destructor.
    for (auto& t : threads) t.join();
    for (auto& r : results) ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(columns(), kExpectedColumns);
    EXPECT_EQ(indexes(), kExpectedIndexes);
    // Only successful statements are counted, since both openings may send CREATE TABLE.
    int created = 0;
    for (auto& rec : recorders) {
      for (const auto& c : rec.schemaChanges()) created += c.ok ? 1 : 0;
    }
    EXPECT_EQ(created, 1);  // one CREATE TABLE won; a losing one failed and was discarded
  }
}

TEST_F(MigrationTest, WholeSecondTableMatchesTheOldServerRules) {
  // What an old MySQL server gets: datetime without fractional digits. Created here by the
  // same statement and read back through this server's information_schema, it needs no
  // change under those rules, and would be brought to datetime(3) under the usual ones.
  VersionRules old{.insertReturning = false, .fractionalTime = false};
  // The table comes straight from createTableStatement, so the test compares what that function
  // writes with what migrate reads back.
  ASSERT_TRUE(admin_->exec(createTableStatement(old)));
  auto cols = columns();
  ASSERT_EQ(cols.size(), 11u);
  EXPECT_EQ(cols[1], "created_at datetime YES -  ");

  // The connection is opened by hand because migrate takes the rules as an argument, which lets
  // this server be treated like an old one.
  auto endpoint = parseHost(env_.host);
  ASSERT_TRUE(endpoint);
  ConnectSettings settings{*endpoint, env_.user, env_.password, db_};
  StatementRecorder recorder;
  auto conn = Connection::open(settings, recorder.observer());
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(migrate(**conn, old));
  EXPECT_TRUE(recorder.schemaChanges().empty()) << recorder.schemaChanges()[0].sql;

  // The observer is given when a connection is opened, so counting the second run separately takes
  // a new connection with its own recorder.
  StatementRecorder usual;
  auto conn2 = Connection::open(settings, usual.observer());
  ASSERT_TRUE(conn2);
  ASSERT_TRUE(migrate(**conn2, VersionRules{}));
  // One change for each of the three time columns, after which the table equals one created under
  // the usual rules.
  EXPECT_EQ(usual.schemaChanges().size(), 3u);
  EXPECT_EQ(columns(), kExpectedColumns);
}

}  // namespace
}  // namespace corvane::ledger
