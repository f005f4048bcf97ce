#pragma once
// The test MariaDB server that scripts/test starts (tests/support/peers/mariadb.sh),
// as the integration tests see it:
//   CORVANE_TEST_MYSQL_HOST, _USER, _PASSWORD, _DB        the ordinary login
//   CORVANE_TEST_MYSQL_ROOT_USER, _ROOT_PASSWORD          an admin login
//
// MysqlTest is a fixture that gives each test a fresh, empty database of its own (the
// ordinary user may use it) and drops it afterwards. Without the variables a test
// fails; run by hand with CORVANE_ALLOW_SKIP=1 it is skipped instead.
//
// MysqlAdmin talks to the server with the connector's plain text protocol, apart from
// the ledger's own code, so that what a test reads back does not depend on the code
// under test. Statements here are written by the tests themselves.

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/result.h"
#include "conf/conf.h"
#include "ledger/connection.h"
#include "support/env.h"

namespace corvane::testsupport {

struct MysqlEnv {
  std::string host;  // host:port
  std::string user;
  std::string password;
  std::string db;
  std::string rootUser;
  std::string rootPassword;

  conf::MysqlSetting setting(const std::string& database) const {
    return conf::MysqlSetting{user, password, host, database};
  }
};

// nullopt when the server's address is not in the environment.
inline std::optional<MysqlEnv> mysqlEnv() {
  std::string host = envOr("CORVANE_TEST_MYSQL_HOST");
  if (host.empty()) return std::nullopt;
  return MysqlEnv{host,
                  envOr("CORVANE_TEST_MYSQL_USER"),
                  envOr("CORVANE_TEST_MYSQL_PASSWORD"),
                  envOr("CORVANE_TEST_MYSQL_DB"),
                  envOr("CORVANE_TEST_MYSQL_ROOT_USER", "root"),
                  envOr("CORVANE_TEST_MYSQL_ROOT_PASSWORD")};
}

using SqlRow = ledger::Row;

class MysqlAdmin {
 public:
  // Logs in with the admin login (or, with `asUser`, the ordinary one) over TCP, in
  // utf8mb4.
  static Result<std::unique_ptr<MysqlAdmin>> connect(const MysqlEnv& env,
                                                     const std::string& database = "",
                                                     bool asUser = false) {
    std::string host = env.host;
    unsigned port = 3306;
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.front() != '[') {
      port = static_cast<unsigned>(std::stoul(host.substr(colon + 1)));
      host = host.substr(0, colon);
    }
    MYSQL* m = mysql_init(nullptr);
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    unsigned int timeout = 30;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
    const std::string& user = asUser ? env.user : env.rootUser;
    const std::string& password = asUser ? env.password : env.rootPassword;
    if (!mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(),
                            database.empty() ? nullptr : database.c_str(), port, nullptr, 0)) {
      Error e(std::string("admin login failed: ") + mysql_error(m));
      mysql_close(m);
      return e;
    }
    return std::unique_ptr<MysqlAdmin>(new MysqlAdmin(m));
  }
  ~MysqlAdmin() { mysql_close(m_); }
  MysqlAdmin(const MysqlAdmin&) = delete;
  MysqlAdmin& operator=(const MysqlAdmin&) = delete;

  Result<std::vector<SqlRow>> rows(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), static_cast<unsigned long>(sql.size()))) {
      return Error(sql + ": " + mysql_error(m_));
    }
    MYSQL_RES* res = mysql_store_result(m_);
    if (res == nullptr) {
      if (mysql_field_count(m_) != 0) return Error(sql + ": " + mysql_error(m_));
      return std::vector<SqlRow>{};
    }
    return ledger::takeRows(res);
  }

  Status exec(const std::string& sql) {
    auto r = rows(sql);
    if (!r) return r.error();
    return {};
  }

  // A quoted string literal for test-written statements.
  std::string literal(const std::string& text) {
    std::string out(text.size() * 2 + 1, '\0');
    unsigned long n = mysql_real_escape_string(m_, out.data(), text.data(),
                                               static_cast<unsigned long>(text.size()));
    out.resize(n);
    return "'" + out + "'";
  }

  unsigned long threadId() { return mysql_thread_id(m_); }

 private:
  explicit MysqlAdmin(MYSQL* m) : m_(m) {}
  MYSQL* m_;
};

// A database name no other test uses.
inline std::string freshDatabaseName() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::uniform_int_distribution<unsigned> dist(0, 0xffffff);
  char buf[64];
  std::snprintf(buf, sizeof buf, "ct_%d_%u_%06x", static_cast<int>(::getpid()), counter++,
                dist(rd));
  return buf;
}

class MysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = mysqlEnv();
    if (!env) {
      if (allowSkip()) GTEST_SKIP() << "CORVANE_TEST_MYSQL_HOST is not set";
      FAIL() << "CORVANE_TEST_MYSQL_HOST is not set: run the MySQL tests through "
                "scripts/test, which starts a MariaDB server (tests/support/peers/mariadb.sh)";
    }
    env_ = *env;
    auto admin = MysqlAdmin::connect(env_);
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = std::move(*admin);
    db_ = freshDatabaseName();
    // The server's default character set (latin1 on MariaDB) is kept on purpose: the
    // ledger must not depend on the database's defaults.
    ASSERT_TRUE(admin_->exec("CREATE DATABASE `" + db_ + "`"));
    ASSERT_TRUE(admin_->exec("GRANT ALL PRIVILEGES ON `" + db_ + "`.* TO " +
                             admin_->literal(env_.user) + "@'%'"));
    ASSERT_TRUE(admin_->exec("USE `" + db_ + "`"));
  }

  void TearDown() override {
    if (admin_ && !db_.empty()) (void)admin_->exec("DROP DATABASE IF EXISTS `" + db_ + "`");
  }

  // Settings of the ordinary user for this test's database.
  conf::MysqlSetting setting() const { return env_.setting(db_); }

  // The rows of `sql`, run as admin in this test's database; fails the test on error.
  std::vector<SqlRow> rows(const std::string& sql) {
    auto r = admin_->rows(sql);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<SqlRow>{};
  }

  MysqlEnv env_;
  std::unique_ptr<MysqlAdmin> admin_;
  std::string db_;
};

}  // namespace corvane::testsupport
