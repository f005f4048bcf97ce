// The connection under the ledger: bound values of each kind travel intact, rows of any
// size come back whole, and the pool hands out only connections that still answer (a
// just-used one unchecked only when the caller asks for that), keeping idle ones for a
// limited time.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "ledger/connection.h"
#include "ledger/pool.h"
#include "ledger/statement_recorder.h"
#include "support/mysql_env.h"

namespace corvane::ledger {
namespace {

// Runs real statements through single connections and through a pool on the test server. A lease
// gives its connection back when its scope ends, so the inner braces in the pool tests fix the
// order in which connections are taken and returned. CONNECTION_ID() shows whether the same server
// connection came back, and admin_ kills connections from outside to act as a server that drops
// them.
class ConnectionTest : public corvane::testsupport::MysqlTest {
 protected:
  ConnectSettings settings() {
    auto endpoint = parseHost(env_.host);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void; the
    // default Endpoint below covers the failed parse.
    EXPECT_TRUE(endpoint);
    return ConnectSettings{endpoint ? *endpoint : Endpoint{}, env_.user, env_.password, db_};
  }
};

TEST_F(ConnectionTest, BoundValuesRoundTrip) {
  auto conn = Connection::open(settings(), nullptr);
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string longText(100000, 'x');
  // The length is given because a string built from the pointer alone would stop at the first zero
  // byte. Ten counts nine characters and the literal's closing zero, so the text has one zero
  // inside and one at its end.
  const std::string binaryish = std::string("a\0b'\"\\;--", 10);
  struct Case {
    const char* what;
    std::string sql;
    Param param;
    // An empty optional is SQL NULL, which must stay apart from the empty text in the second case.
    std::optional<std::string> want;
  };
  // The largest uint64 is 2^64 - 1 and would come back as -1 if it were bound as signed. The last
  // field of DateTime is in microseconds, so 999000 reads back as .999.
  const std::vector<Case> cases = {
      {"null", "SELECT ?", std::monostate{}, std::nullopt},
      {"empty text", "SELECT ?", std::string_view(""), ""},
      {"long text", "SELECT ?", std::string_view(longText), longText},
      {"quotes and zero byte", "SELECT ?", std::string_view(binaryish), binaryish},
      {"4-byte utf-8", "SELECT ?", std::string_view("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80"},
      {"largest uint64", "SELECT ? + 0", std::numeric_limits<std::uint64_t>::max(),
       "18446744073709551615"},
      {"datetime with ms", "SELECT CAST(? AS DATETIME(3))",
       DateTime{2026, 12, 31, 23, 59, 59, 999000}, "2026-12-31 23:59:59.999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rows = (*conn)->run(c.sql, {c.param});
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_EQ(rows->at(0).size(), 1u);
    EXPECT_EQ(rows->at(0)[0], c.want);
  }
  // A value never becomes statement text.
  auto injected = (*conn)->run(
      "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE "
      "SCHEMA_NAME = ?",
      {std::string_view("x' OR '1'='1")});
  ASSERT_TRUE(injected);
  // As statement text the value would make the condition true for every schema and count at least
  // one. Bound, it is just a name that no schema has.
  EXPECT_EQ(injected->at(0)[0], "0");
}

TEST_F(ConnectionTest, WrongNumberOfValuesIsAnError) {
  auto conn = Connection::open(settings(), nullptr);
  ASSERT_TRUE(conn);
  auto r = (*conn)->run("SELECT ?, ?", {std::string_view("one")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "statement expects 2 values, got 1");
  // A wrong count is the caller's mistake and says nothing about the connection, which therefore
  // stays usable.
  EXPECT_FALSE((*conn)->broken());
}

TEST_F(ConnectionTest, ManyRowsOfMixedSizes) {
  auto conn = Connection::open(settings(), nullptr);
  ASSERT_TRUE(conn);
  // The sequence table gives one row per number, with texts growing from 37 to 3700 bytes. Row 3
  // holds 111 letters and NULL, row 4 holds 148 letters and 4, so a length or null flag carried
  // over from the row before would show.
  auto rows = (*conn)->run(
      "SELECT seq, REPEAT('y', seq * 37), IF(seq % 2, NULL, seq) FROM "
      "seq_1_to_100",
      {});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 100u);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = rows->at(i);
    std::size_t seq = i + 1;
    EXPECT_EQ(row[0], std::to_string(seq));
    ASSERT_TRUE(row[1]);
    EXPECT_EQ(*row[1], std::string(seq * 37, 'y'));
    EXPECT_EQ(row[2].has_value(), seq % 2 == 0);
  }
}

TEST_F(ConnectionTest, CharacterSetIsUtf8mb4) {
  auto conn = Connection::open(settings(), nullptr);
  ASSERT_TRUE(conn);
  auto rows = (*conn)->query(
      "SELECT @@character_set_client, @@character_set_connection, @@character_set_results");
  ASSERT_TRUE(rows);
  // The server's older utf8 stops at three bytes per character, so all three settings must be
  // utf8mb4 for an emoji to survive both directions.
  EXPECT_EQ(rows->at(0), (Row{"utf8mb4", "utf8mb4", "utf8mb4"}));
}

TEST_F(ConnectionTest, TimeOutsAreSet) {
  // A statement that outlasts the read time-out ends with a lost connection instead of
  // holding its caller.
  ConnectSettings s = settings();
  s.readTimeout = std::chrono::seconds(1);
  auto conn = Connection::open(s, nullptr);
  ASSERT_TRUE(conn);
  auto slept = (*conn)->query("SELECT SLEEP(5)");
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().message().starts_with("Error 2013: ")) << slept.error().message();
  // The reply to the abandoned statement may still be on its way, so nothing more may be sent on
  // this connection.
  EXPECT_TRUE((*conn)->broken());
  EXPECT_FALSE((*conn)->ping());
}

TEST_F(ConnectionTest, PoolDiscardsBrokenAndDroppedConnections) {
  // Declared before the pool so that it is destroyed after it, as the pool holds its observer.
  StatementRecorder recorder;
  // The 2 limits how many connections stay idle, not how many can be out at once: the last block
  // takes three.
  ConnectionPool pool(settings(), recorder.observer(), 2);
  unsigned long firstId = 0;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().message();
    auto id = (*lease)->query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(id);
    firstId = std::stoul(*id->at(0)[0]);
  }
  EXPECT_EQ(pool.idleCount(), 1u);
  {
    // Reused while it answers.
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    auto id = (*lease)->query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(id);
    EXPECT_EQ(std::stoul(*id->at(0)[0]), firstId);
    // Marked broken: closed when given back.
    (*lease)->markBroken();
  }
  EXPECT_EQ(pool.idleCount(), 0u);
  unsigned long secondId = 0;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    auto id = (*lease)->query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(id);
    secondId = std::stoul(*id->at(0)[0]);
    EXPECT_NE(secondId, firstId);
  }
  // Killed while it sits idle, so nothing on this side has noticed yet. The next acquire has to
  // find out by checking, and then open another.
  ASSERT_TRUE(admin_->exec("KILL CONNECTION " + std::to_string(secondId)));
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().message();
    auto id = (*lease)->query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_NE(std::stoul(*id->at(0)[0]), secondId);
  }
  {
    // Three at once; only two stay idle afterwards.
    auto a = pool.acquire();
    auto b = pool.acquire();
    auto c = pool.acquire();
    ASSERT_TRUE(a && b && c);
  }
  EXPECT_EQ(pool.idleCount(), 2u);
}

unsigned long connectionId(Connection& conn) {
  auto id = conn.query("SELECT CONNECTION_ID()");
  EXPECT_TRUE(id) << (id ? "" : id.error().message());
  // Callers go on with 0 after a failed query; the test has already been marked as failed.
  return id ? std::stoul(*id->at(0)[0]) : 0;
}

TEST_F(ConnectionTest, OnlyAJustUsedConnectionIsHandedOutUncheckedAndOnlyWhenAsked) {
  ConnectionPool pool(settings(), nullptr, 4);
  unsigned long first = 0;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease) << lease.error().message();
    EXPECT_TRUE(lease->checked());  // newly opened
    first = connectionId(**lease);
  }
  {
    // The connection came back a moment ago, well within 30 seconds, so it is handed over without
    // a ping.
    auto lease = pool.acquire(std::chrono::seconds(30));
    ASSERT_TRUE(lease);
    EXPECT_FALSE(lease->checked());
    EXPECT_EQ(connectionId(**lease), first);
  }
  {
    // Without a trust window the same connection is pinged first.
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->checked());
    EXPECT_EQ(connectionId(**lease), first);
  }
  // 60 ms idle against a window of 50 ms; a slow machine only makes the gap longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  {
    // Given back longer ago than the window: checked.
    auto lease = pool.acquire(std::chrono::milliseconds(50));
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->checked());
  }
  // An unchecked connection the server dropped fails its first statement as lost.
  ASSERT_TRUE(admin_->exec("KILL CONNECTION " + std::to_string(first)));
  {
    auto lease = pool.acquire(std::chrono::seconds(30));
    // The acquire itself still succeeds. A caller that passes a window must be ready for its first
    // statement to fail on a lost connection.
    ASSERT_TRUE(lease);
    EXPECT_FALSE(lease->checked());
    auto begun = (*lease)->exec("START TRANSACTION");
    ASSERT_FALSE(begun);
    EXPECT_TRUE((*lease)->broken()) << begun.error().message();
  }
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST_F(ConnectionTest, IdleConnectionsOlderThanTheIdleTimeAreClosed) {
  // Up to 8 idle connections, each for at most one second, so the count limit plays no part here.
  ConnectionPool pool(settings(), nullptr, 8, std::chrono::seconds(1));
  std::vector<unsigned long> ids;
  {
    auto a = pool.acquire();
    auto b = pool.acquire();
    auto c = pool.acquire();
    ASSERT_TRUE(a && b && c);
    // Goes through pointers because a braced list of the leases themselves would have to copy
    // them.
    for (auto* l : {&*a, &*b, &*c}) ids.push_back(connectionId(**l));
  }
  EXPECT_EQ(pool.idleCount(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  {
    // Taking one and giving it back looks at the others: all three are past their time.
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
  }
  EXPECT_EQ(pool.idleCount(), 1u);
  // The closed ones are gone from the server too.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto rows = admin_->rows("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID IN (" +
                           std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "," +
                           std::to_string(ids[2]) + ")");
  ASSERT_TRUE(rows) << rows.error().message();
  // The one left is the connection taken last: it was past its time too, but it was taken into use
  // and so was given back as fresh.
  EXPECT_EQ(*rows->at(0)[0], "1");
}

}  // namespace
}  // namespace corvane::ledger
