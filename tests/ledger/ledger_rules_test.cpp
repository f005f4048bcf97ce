// The ledger's pure rules: server version, host text, error form, migration plan.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ledger/host.h"
#include "ledger/migration.h"
#include "ledger/mysql_error.h"
#include "ledger/version.h"

namespace corvane::ledger {
namespace {

// Pins the ledger's decisions without a server: what a version text allows, how a host field is
// split and shown again, how a MySQL error is worded, and which SQL brings a table to its wanted
// shape. The migration tests start from createdColumns and kAllIndexes, which together describe a
// table that needs no change, then alter that description and compare the plan. The precision
// given to createdColumns has to match the rules given to migrationPlan, or the three time columns
// add statements of their own.
struct VersionCase {
  const char* version;
  bool returning;
  bool fractional;
};

TEST(VersionRules, Table) {
  // RETURNING needs both the word MariaDB and a version of at least 10.5, compared part by part as
  // numbers. A leading "5.5.5-" is skipped first, so "5.5.5-10.3.39-MariaDB" counts as 10.3 and
  // gets no RETURNING. Fractional time is the default answer, also for empty or unreadable text;
  // it is denied only to the listed 5.0, 5.1, 5.5 and bare "5.6" texts without MariaDB.
  const VersionCase cases[] = {
      {"10.11.19-MariaDB-0+deb12u1", true, true},
      {"10.5.0-MariaDB", true, true},
      {"10.5-MariaDB", true, true},
      {"10.5", false, true},  // only MariaDB inserts with RETURNING
      {"10.4.32-MariaDB", false, true},
      {"10.4-MariaDB", false, true},
      {"10.4.99999999999-MariaDB", false, true},
      {"10.10.2-MariaDB", true, true},  // numbers, not text: 10 > 5
      {"11.0.2-MariaDB", true, true},
      {"9.9.9-MariaDB", false, true},
      {"5.5.5-10.6.12-MariaDB-log", true, true},  // compatibility prefix
      {"5.5.5-10.3.39-MariaDB", false, true},
      {"5.5.68-MariaDB", false, true},  // MariaDB is never the old-datetime case
      {"8.0.35", false, true},
      {"5.7.44-log", false, true},
      {"5.6.51", false, true},
      {"5.5.62", false, false},
      {"5.1.73-community", false, false},
      {"5.0", false, false},
      {"5.6", false, false},  // not "5.6.": the rule is about the text
      {"4.1.22", false, true},
      {"", false, true},
      {"garbage", false, true},
      {"MariaDB", false, true},
      {"10.x-MariaDB", false, true},
      {"99999999999999999999.1-MariaDB", true, true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message. The checks below are EXPECTs, so one wrong row does not
    // hide the rows after it.
    SCOPED_TRACE(c.version);
    VersionRules rules = versionRules(c.version);
    EXPECT_EQ(rules.insertReturning, c.returning);
    EXPECT_EQ(rules.fractionalTime, c.fractional);
  }
}

// In a row that expects an error, port and shown are only filler: the loop moves on before it
// reads them.
struct HostCase {
  const char* text;
  const char* host;  // nullptr: an error is expected
  unsigned port;
  const char* shown;
};

TEST(ParseHost, Table) {
  const HostCase cases[] = {
      {"", "127.0.0.1", 3306, "127.0.0.1:3306"},
      {"db.internal", "db.internal", 3306, "db.internal:3306"},
      {"db.internal:3307", "db.internal", 3307, "db.internal:3307"},
      {"127.0.0.1:1", "127.0.0.1", 1, "127.0.0.1:1"},
      {"127.0.0.1:65535", "127.0.0.1", 65535, "127.0.0.1:65535"},
      {"localhost", "localhost", 3306, "localhost:3306"},
      {"::1", "::1", 3306, "[::1]:3306"},
      {"fe80::1%eth0", "fe80::1%eth0", 3306, "[fe80::1%eth0]:3306"},
      {"[::1]", "::1", 3306, "[::1]:3306"},
      {"[::1]:3307", "::1", 3307, "[::1]:3307"},
      {"[2001:db8::5]:13306", "2001:db8::5", 13306, "[2001:db8::5]:13306"},
      {":3307", "127.0.0.1", 3307, "127.0.0.1:3307"},
      {"db:", nullptr, 0, ""},
      {"db:0", nullptr, 0, ""},
      {"db:65536", nullptr, 0, ""},
      {"db:99999999999", nullptr, 0, ""},
      {"db:33o6", nullptr, 0, ""},
      {"db:-1", nullptr, 0, ""},
      {"db: 3306", nullptr, 0, ""},
      {"[::1", nullptr, 0, ""},
      {"[]:3306", nullptr, 0, ""},
      {"[db.internal]:3306", nullptr, 0, ""},  // brackets hold an IPv6 address only
      {"[[::1]", nullptr, 0, ""},
      {"::%:]", nullptr, 0, ""},  // a zone is a plain interface name
      {"fe80::1%", nullptr, 0, ""},
      {"[fe80::1%eth0]:3307", "fe80::1%eth0", 3307, "[fe80::1%eth0]:3307"},
      {"[::1]x", nullptr, 0, ""},
      {"[::1]:", nullptr, 0, ""},
      {"[::1]:abc", nullptr, 0, ""},
      {"user:pw@db:3306", nullptr, 0, ""},  // too many colons, not an IPv6 address
      {"db:3306:1", nullptr, 0, ""},
      {"::1:3306x", nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseHost(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(r);
      // rfind with start position 0 can match only at the very beginning, so this checks that the
      // message starts with the phrase; a match further on would give npos.
      EXPECT_EQ(r.error().message().rfind("invalid MySQL host", 0), 0u) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    // The shown form puts brackets around an IPv6 address, since "::1:3306" would not tell where
    // the address ends. "::1" with port 3306 becomes "[::1]:3306", which parseHost accepts again.
    EXPECT_EQ(endpointText(*r), c.shown);
  }
}

TEST(ParseHost, ZeroByteIsRefused) {
  // The explicit lengths 4, 6 and 11 keep the zero byte and what follows it; built from the bare
  // literal, the first string would be just "db", a valid host. The byte stands in a name, in an
  // address without brackets and inside brackets.
  for (std::string text :
       {std::string("db\0x", 4), std::string("::\0HH]", 6), std::string("[::1\0]:3306", 11)}) {
    // The size identifies the failing text, as a zero byte would be hard to see in the output.
    EXPECT_FALSE(parseHost(text)) << text.size();
  }
}

// The samples put the secret where different checks refuse the text: as a port, inside an unclosed
// bracket, after a closed one, and next to "@" or "/". Each of those error paths has to leave the
// input out.
TEST(ParseHost, ErrorNeverRepeatsTheText) {
  // An operator who pastes a login into the host field must not find it in a log.
  for (const char* text : {"admin:s3cret@db:3306", "db:s3cret", "[s3cret", "[::1]s3cret",
                           "u:s3cret@db", "db/s3cret:1:2"}) {
    auto r = parseHost(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos) << r.error().message();
  }
}

TEST(MysqlError, Form) {
  struct Case {
    unsigned number;
    const char* state;
    const char* message;
    const char* want;
  };
  // The SQL state appears in parentheses for server errors such as 1062. It is left out when it is
  // empty or "00000", and for the client errors 2002 and 2013, which carry only the general HY000.
  // An empty message becomes "unknown error", so the text never ends after the colon.
  const Case cases[] = {
      {1062, "23000", "Duplicate entry 'x' for key 'idx'",
       "Error 1062 (23000): Duplicate entry 'x' for key 'idx'"},
      {1045, "28000", "Access denied for user 'u'@'h' (using password: YES)",
       "Error 1045 (28000): Access denied for user 'u'@'h' (using password: YES)"},
      {1049, "42000", "Unknown database 'nope'", "Error 1049 (42000): Unknown database 'nope'"},
      {1105, "", "no state", "Error 1105: no state"},
      {1105, "00000", "no state", "Error 1105: no state"},
      {2002, "HY000", "Can't connect to server on '127.0.0.1' (111)",
       "Error 2002: Can't connect to server on '127.0.0.1' (111)"},
      {2013, "HY000", "Lost connection to server during query",
       "Error 2013: Lost connection to server during query"},
      {1064, "42000", "", "Error 1064 (42000): unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mysqlError(c.number, c.state, c.message).message(), c.want);
  }
  // Client numbers do not form one block: 5014 counts as well as the 2000s, while 1062 and 1205
  // come from the server.
  EXPECT_TRUE(isClientError(2006));
  EXPECT_TRUE(isClientError(2013));
  EXPECT_TRUE(isClientError(5014));
  EXPECT_FALSE(isClientError(1062));
  EXPECT_FALSE(isClientError(1205));
}

// What information_schema says of a table that createTableStatement made.
std::vector<ColumnInfo> createdColumns(unsigned precision) {
  // The precision comes from the caller, so one description serves both datetime(3) and plain
  // datetime. The default is the text "NULL", which is how MariaDB reports a nullable column
  // without a default.
  auto time = [&](const char* name) {
    return ColumnInfo{name, "datetime", std::nullopt, precision, true, "NULL", ""};
  };
  // 4294967295 is 2^32 - 1, the longest longtext, as information_schema reports it.
  auto text = [](const char* name) {
    return ColumnInfo{name, "longtext", 4294967295u, std::nullopt, true, "NULL", ""};
  };
  // The tests below change columns by position: 0 is id, 1 to 3 are the times, 4 to 9 run from
  // tx_id to amount, and 10 is tx_hash. A column inserted here shifts those numbers. The last
  // member, set only for tx_hash, says that the column is unique.
  return {
      {"id", "bigint", std::nullopt, std::nullopt, false, std::nullopt, ""},
      time("created_at"),
      time("updated_at"),
      time("deleted_at"),
      text("tx_id"),
      text("network"),
      text("coin"),
      text("from"),
      text("to"),
      text("amount"),
      {"tx_hash", "varchar", 200u, std::nullopt, true, "NULL", "", true},
  };
}

// migrationPlan gets index names only; whether tx_hash is unique comes from its ColumnInfo. The
// tx_hash index stays last because some changes below remove it with pop_back.
const std::vector<std::string> kAllIndexes = {"PRIMARY", "idx_corvane_transaction_deleted_at",
                                              "idx_corvane_transaction_tx_hash"};

TEST(MigrationPlan, CreateStatement) {
  EXPECT_EQ(createTableStatement(VersionRules{}),
            "CREATE TABLE `corvane_transaction` (`id` bigint unsigned AUTO_INCREMENT,"
            "`created_at` datetime(3) NULL,`updated_at` datetime(3) NULL,"
            "`deleted_at` datetime(3) NULL,`tx_id` longtext,`network` longtext,`coin` longtext,"
            "`from` longtext,`to` longtext,`amount` longtext,`tx_hash` varchar(200),"
            "PRIMARY KEY (`id`),INDEX `idx_corvane_transaction_deleted_at` (`deleted_at`),"
            "UNIQUE INDEX `idx_corvane_transaction_tx_hash` (`tx_hash`)) DEFAULT CHARSET=utf8mb4");
  // The second flag is fractionalTime; with it off, no time column may keep its "(3)".
  std::string old = createTableStatement(VersionRules{false, false});
  EXPECT_NE(old.find("`created_at` datetime NULL,`updated_at` datetime NULL,"
                     "`deleted_at` datetime NULL,"),
            std::string::npos)
      << old;
  EXPECT_EQ(old.find("datetime(3)"), std::string::npos) << old;
}

TEST(MigrationPlan, CreatedTableNeedsNothing) {
  EXPECT_TRUE(migrationPlan(createdColumns(3), kAllIndexes, VersionRules{}).empty());
  EXPECT_TRUE(migrationPlan(createdColumns(0), kAllIndexes, VersionRules{false, false}).empty());
  // The server may report names in another letter case, and SQL NULL for "no default".
  auto columns = createdColumns(3);
  // Position 9 is amount. A name compared by exact letters would make the plan add a second amount
  // column.
  columns[9].name = "AMOUNT";
  columns[9].defaultValue.reset();
  EXPECT_TRUE(migrationPlan(columns,
                            {"primary", "IDX_CORVANE_TRANSACTION_DELETED_AT",
                             "idx_corvane_transaction_tx_hash"},
                            VersionRules{})
                  .empty());
}

TEST(MigrationPlan, Changes) {
  // change edits a fresh description of a complete table, and want is the entire plan in order, so
  // an empty want means that no statement may be sent.
  struct Case {
    const char* what;
    std::function<void(std::vector<ColumnInfo>&, std::vector<std::string>&)> change;
    std::vector<std::string> want;
  };
  const std::string t = "ALTER TABLE `corvane_transaction` ";
  // A missing column gives ADD, and a column that differs in type, length, precision, nullability,
  // default or comment gives MODIFY COLUMN with its full definition. Column statements follow the
  // order of the record, and index statements come after them.
  const std::vector<Case> cases = {
      {"missing amount",
       [](auto& c, auto&) { c.erase(c.begin() + 9); },
       {t + "ADD `amount` longtext"}},
      {"missing id and tx_hash",
       [](auto& c, auto&) {
         // The index names stay as they are, so the plan holds just the two ADDs, id first.
         c.pop_back();
         c.erase(c.begin());
       },
       {t + "ADD `id` bigint unsigned AUTO_INCREMENT", t + "ADD `tx_hash` varchar(200)"}},
      {"coin NOT NULL",
       [](auto& c, auto&) { c[6].nullable = false; },
       {t + "MODIFY COLUMN `coin` longtext"}},
      {"network with a default",
       [](auto& c, auto&) { c[5].defaultValue = "'eth'"; },
       {t + "MODIFY COLUMN `network` longtext"}},
      {"to with a comment",
       [](auto& c, auto&) { c[8].comment = "recipient"; },
       {t + "MODIFY COLUMN `to` longtext"}},
      {"tx_id as varchar",
       [](auto& c, auto&) {
         c[4].dataType = "varchar";
         c[4].maxLength = 64;
       },
       {t + "MODIFY COLUMN `tx_id` longtext"}},
      {"tx_hash too short",
       [](auto& c, auto&) { c[10].maxLength = 100; },
       {t + "MODIFY COLUMN `tx_hash` varchar(200)"}},
      {"tx_hash as longtext",
       [](auto& c, auto&) {
         // The length is far above 200 here, so it is the type that calls for the change.
         c[10].dataType = "longtext";
         c[10].maxLength = 4294967295u;
       },
       {t + "MODIFY COLUMN `tx_hash` varchar(200)"}},
      {"tx_hash not unique, its index missing",
       [](auto& c, auto& i) {
         // The column statement carries the unique index itself, so no CREATE UNIQUE INDEX
         // follows. That separate statement appears only when the column still counts as unique
         // and the name is missing, as in "missing indexes".
         c[10].unique = false;
         i.pop_back();
       },
       {t + "MODIFY COLUMN `tx_hash` varchar(200), ADD UNIQUE INDEX "
            "`idx_corvane_transaction_tx_hash` (`tx_hash`)"}},
      {"tx_hash not unique, a plain index of that name",
       [](auto& c, auto&) { c[10].unique = false; },
       {t + "MODIFY COLUMN `tx_hash` varchar(200) UNIQUE"}},
      {"tx_hash not unique comes before a missing index",
       [](auto& c, auto& i) {
         c[10].unique = false;
         i = {"PRIMARY"};
       },
       {t + "MODIFY COLUMN `tx_hash` varchar(200), ADD UNIQUE INDEX "
            "`idx_corvane_transaction_tx_hash` (`tx_hash`)",
        "CREATE INDEX `idx_corvane_transaction_deleted_at` ON "
        "`corvane_transaction`(`deleted_at`)"}},
      {"a unique index on a plain column is the table's own",
       [](auto& c, auto&) { c[5].unique = true; },
       {}},
      {"created_at without fraction",
       [](auto& c, auto&) { c[1].precision = 0; },
       {t + "MODIFY COLUMN `created_at` datetime(3) NULL"}},
      {"updated_at as timestamp",
       [](auto& c, auto&) { c[2].dataType = "timestamp"; },
       {t + "MODIFY COLUMN `updated_at` datetime(3) NULL"}},
      {"id of another type is never modified",
       [](auto& c, auto&) {
         // Both type and nullability differ, yet id gets no statement; it is added when missing
         // and otherwise left alone.
         c[0].dataType = "int";
         c[0].nullable = true;
       },
       {}},
      {"columns and indexes the record does not name stay",
       [](auto& c, auto& i) {
         c.push_back({"note", "text", 65535u, std::nullopt, false, std::nullopt, "x"});
         i.push_back("idx_note");
       },
       {}},
      {"missing indexes",
       [](auto&, auto& i) { i = {"PRIMARY"}; },
       {"CREATE INDEX `idx_corvane_transaction_deleted_at` ON `corvane_transaction`(`deleted_at`)",
        "CREATE UNIQUE INDEX `idx_corvane_transaction_tx_hash` ON "
        "`corvane_transaction`(`tx_hash`)"}},
      {"columns before indexes",
       [](auto& c, auto& i) {
         c[9].nullable = false;
         i = {"PRIMARY", "idx_corvane_transaction_tx_hash"};
       },
       {t + "MODIFY COLUMN `amount` longtext",
        "CREATE INDEX `idx_corvane_transaction_deleted_at` ON "
        "`corvane_transaction`(`deleted_at`)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Copies for each row, so that one change cannot leak into the next.
    auto columns = createdColumns(3);
    auto indexes = kAllIndexes;
    c.change(columns, indexes);
    EXPECT_EQ(migrationPlan(columns, indexes, VersionRules{}), c.want);
  }
}

TEST(MigrationPlan, OldServerWantsWholeSeconds) {
  // A table with fractional seconds on a server that has none is brought to its type.
  auto plan = migrationPlan(createdColumns(3), kAllIndexes, VersionRules{false, false});
  // One statement for each time column. Precision has to be equal, not merely sufficient: 3 is
  // brought down to 0. The size is asserted first because the next line reads plan[0].
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0], "ALTER TABLE `corvane_transaction` MODIFY COLUMN `created_at` datetime NULL");
}

}  // namespace
}  // namespace corvane::ledger
