// Opening the ledger against the test MariaDB server: what is returned when the login,
// the database or the server is wrong, and that a failed opening creates nothing.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "conf/conf.h"
#include "ledger/mysql_ledger.h"
#include "ledger/statement_recorder.h"
#include "log/log.h"
#include "support/mysql_env.h"

namespace corvane::ledger {
namespace {

// Calls openLedger with good and bad settings and checks both the result and what the server holds
// afterwards. Network failures are made on loopback: closedPort() gives a port that refuses,
// SilentServer one that connects and then stays mute. The recorder shows how far an opening got,
// from no statement at all when the login fails to one refused schema change when only the
// migration fails.
class OpenTest : public corvane::testsupport::MysqlTest {
 protected:
  bool tableExists(const std::string& db) {
    auto r = rows(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_NAME = "
        "'corvane_transaction' AND TABLE_SCHEMA = " +
        admin_->literal(db));
    // An empty result counts as no table, as does a count of 0.
    return !r.empty() && r[0][0] != "0";
  }
  bool databaseExists(const std::string& db) {
    auto r = rows("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                  admin_->literal(db));
    return !r.empty() && r[0][0] != "0";
  }
};

// A loopback port on which nothing listens.
unsigned closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the kernel to pick a free one; getsockname reads back its
  // choice. The socket never listens and is closed before the return, so connecting there is
  // refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A server that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    // accept is never called. The kernel completes the handshake for clients waiting in the queue
    // of 8, so a client gets its connection and then waits for a greeting that does not come.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  unsigned port() const { return port_; }

 private:
  int fd_;
  unsigned port_ = 0;
};

TEST_F(OpenTest, OpensAndReportsTheServer) {
  log::Capture logs;
  auto mysqlLedger = openLedger(setting());
  ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
  EXPECT_NE((*mysqlLedger)->serverVersion().find("MariaDB"), std::string::npos);
  EXPECT_TRUE((*mysqlLedger)->rules().insertReturning);  // the test server is MariaDB 10.11
  EXPECT_TRUE((*mysqlLedger)->rules().fractionalTime);
  EXPECT_TRUE(tableExists(db_));
  EXPECT_TRUE(logs.entries().empty()) << logs.entries()[0].line;
}

// Start-up opens the ledger with the loaded configuration's settings, passed as a value.
TEST_F(OpenTest, TheLoadedConfigurationsSettingsOpenIt) {
  // conf() is shared by the whole process, so the change is visible to every later user until it
  // is put back at the end.
  conf::conf().Mysql = setting();
  auto mysqlLedger = openLedger(conf::conf().Mysql);
  ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
  EXPECT_TRUE(tableExists(db_));
  TransferRecord r{.TxId = "from-init", .TxHash = "0xinit"};
  ASSERT_TRUE((*mysqlLedger)->insert(r));
  EXPECT_EQ(r.ID, 1u);

  // Only the password changes, so the refusal shows that each opening uses the settings as they
  // are at that moment.
  conf::conf().Mysql.Password += "-wrong";
  auto refused = openLedger(conf::conf().Mysql);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Error 1045 (28000)"))
      << refused.error().message();
  // Puts the defaults back so that the wrong password does not reach later tests.
  conf::conf() = conf::Conf{};
}

TEST_F(OpenTest, FailuresReturnTheClientErrorAndCreateNothing) {
  const std::string missingDb = db_ + "_missing";
  struct Case {
    const char* what;
    conf::MysqlSetting setting;
    // A regular expression because the system's error number in the refused connection varies;
    // brackets and dots that are meant literally are escaped.
    std::string pattern;  // the whole error text
  };
  const std::string port = std::to_string(closedPort());
  conf::MysqlSetting wrongPassword = setting();
  wrongPassword.Password = "not-" + env_.password;
  conf::MysqlSetting wrongUser = setting();
  wrongUser.User = "nobody_here";
  conf::MysqlSetting missing = setting();
  missing.DB = missingDb;
  conf::MysqlSetting down = setting();
  down.Host = "127.0.0.1:" + port;
  conf::MysqlSetting badHost = setting();
  badHost.Host = "127.0.0.1:port";
  // For the missing database the server says access denied, not unknown, because this user has no
  // rights on that name. That message shows the account's host pattern %, while the login errors
  // show the client's address.
  const std::vector<Case> cases = {
      {"wrong password", wrongPassword,
       R"(Error 1045 \(28000\): Access denied for user 'corvane'@'127\.0\.0\.1' \(using password: YES\))"},
      {"unknown user", wrongUser,
       R"(Error 1045 \(28000\): Access denied for user 'nobody_here'@'127\.0\.0\.1' \(using password: YES\))"},
      {"missing database", missing,
       R"(Error 1044 \(42000\): Access denied for user 'corvane'@'%' to database ')" + missingDb +
           "'"},
      {"server down", down, R"(Error 2002: Can't connect to server on '127\.0\.0\.1' \(\d+\))"},
      {"malformed host", badHost, "invalid MySQL host: the port is not a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture logs;
    StatementRecorder recorder;
    Options options;
    options.onStatement = recorder.observer();
    auto mysqlLedger = openLedger(c.setting, options);
    ASSERT_FALSE(mysqlLedger);
    // regex_match must cover the whole message, so extra text before or after it fails the case
    // too.
    EXPECT_TRUE(std::regex_match(mysqlLedger.error().message(), std::regex(c.pattern)))
        << mysqlLedger.error().message();
    // The wrong password is the right one with a prefix, so this search would find either of them
    // in the message.
    EXPECT_EQ(mysqlLedger.error().message().find(env_.password), std::string::npos);
    EXPECT_TRUE(recorder.sent().empty());  // not even the version query
    EXPECT_TRUE(logs.entries().empty()) << logs.entries()[0].line;
  }
  // Looked at once after all cases, as none of them may leave a table or a database behind.
  EXPECT_FALSE(tableExists(db_));
  EXPECT_FALSE(databaseExists(missingDb));
}

TEST_F(OpenTest, MissingDatabaseForAUserWhoMaySeeIt) {
  // The admin login may see every database, so the server says the name is unknown.
  const std::string missingDb = db_ + "_gone";
  // The order is user, password, host, database.
  conf::MysqlSetting s{env_.rootUser, env_.rootPassword, env_.host, missingDb};
  auto mysqlLedger = openLedger(s);
  ASSERT_FALSE(mysqlLedger);
  EXPECT_EQ(mysqlLedger.error().message(),
            "Error 1049 (42000): Unknown database '" + missingDb + "'");
  EXPECT_FALSE(databaseExists(missingDb));
}

TEST_F(OpenTest, SilentServerEndsTheOpeningAtTheTimeOut) {
  SilentServer silent;
  conf::MysqlSetting s = setting();
  s.Host = "127.0.0.1:" + std::to_string(silent.port());
  Options options;
  options.connectTimeout = std::chrono::seconds(1);
  // This is the limit that ends the opening: the connect succeeds at once, and the client then
  // waits for the greeting. Hence error 2013, a lost connection, and not 2002, which means that
  // none was made.
  options.readTimeout = std::chrono::seconds(1);
  options.writeTimeout = std::chrono::seconds(1);
  auto mysqlLedger = openLedger(s, options);
  ASSERT_FALSE(mysqlLedger);
  EXPECT_TRUE(mysqlLedger.error().message().starts_with("Error 2013: "))
      << mysqlLedger.error().message();
}

TEST_F(OpenTest, EmptyDatabaseNameOpensButCreatesNoTable) {
  // Without a default database the migration fails; that is discarded and the ledger
  // opens, as with any other migration failure.
  conf::MysqlSetting s = setting();
  s.DB.clear();
  StatementRecorder recorder;
  Options options;
  options.onStatement = recorder.observer();
  auto mysqlLedger = openLedger(s, options);
  ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
  auto changes = recorder.schemaChanges();
  // One attempt only: the migration stops at its first refused statement and does not try again.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].ok);
  EXPECT_TRUE(changes[0].error.starts_with("Error 1046 (3D000)")) << changes[0].error;
  TransferRecord r{.TxHash = "0xnodb"};
  // A ledger that opened without its table reports the trouble at the first insert, with the same
  // error as the migration.
  auto saved = (*mysqlLedger)->insert(r);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("Error 1046 (3D000)")) << saved.error().message();
}

TEST_F(OpenTest, PasswordWithSeparatorsIsHandedOverAsItIs) {
  // '@', '/', ':' and '?' would break a connection text; the connector gets them verbatim.
  const std::string user = "u" + db_.substr(db_.size() - 6);
  const std::string password = "p@ss/w:rd?x=1&y#\xC3\xA9";
  ASSERT_TRUE(admin_->exec("CREATE USER " + admin_->literal(user) + "@'%' IDENTIFIED BY " +
                           admin_->literal(password)));
  ASSERT_TRUE(
      admin_->exec("GRANT ALL PRIVILEGES ON `" + db_ + "`.* TO " + admin_->literal(user) + "@'%'"));
  conf::MysqlSetting s{user, password, env_.host, db_};
  auto mysqlLedger = openLedger(s);
  (void)admin_->exec("DROP USER " + admin_->literal(user) + "@'%'");
  // Checked only after the user is dropped, because a failed ASSERT leaves the test at once and
  // the account would stay on the server.
  ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
  EXPECT_TRUE(tableExists(db_));
}

}  // namespace
}  // namespace corvane::ledger
