#pragma once
// One MariaDB Connector/C connection and the prepared statements it keeps. Not safe for
// concurrent use: the pool hands a connection to one caller at a time.

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "ledger/host.h"

namespace corvane::ledger {

// Told of every statement a connection sends (its text, which never holds values, and
// its outcome). Lets tests see which schema changes ran; production passes none.
using StatementObserver = std::function<void(std::string_view sql, const Status& outcome)>;

struct ConnectSettings {
  Endpoint endpoint;
  std::string user;
  std::string password;
  std::string db;  // empty: no default database
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
};

// A datetime as the server stores it: wall-clock fields, microseconds.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned long microsecond = 0;
};

// A bound parameter value. std::monostate is SQL NULL.
using Param = std::variant<std::monostate, std::string_view, std::uint64_t, DateTime>;
// One fetched row; every column as text (the connector converts), nullopt is NULL.
using Row = std::vector<std::optional<std::string>>;

// Every row of a stored result (mysql_store_result), which it frees.
std::vector<Row> takeRows(MYSQL_RES* res);

class Statement {
 public:
  Statement(MYSQL_STMT* stmt, std::string sql) : stmt_(stmt), sql_(std::move(sql)) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  const std::string& sql() const { return sql_; }
  // Executes with `params` bound and reads every row the statement returns.
  [[nodiscard]] Result<std::vector<Row>> run(const std::vector<Param>& params);
  std::uint64_t insertId() { return mysql_stmt_insert_id(stmt_); }
  unsigned lastErrno() { return mysql_stmt_errno(stmt_); }

 private:
  MYSQL_STMT* stmt_;
  std::string sql_;
};

class Connection {
 public:
  // Connects at once: TCP only, character set utf8mb4, the three time-outs, no
  // automatic reconnect.
  [[nodiscard]] static Result<std::unique_ptr<Connection>> open(const ConnectSettings& settings,
                                                                StatementObserver observer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A statement without values, sent as plain text.
  [[nodiscard]] Status exec(std::string_view sql);
  // A statement without values whose rows are read back.
  [[nodiscard]] Result<std::vector<Row>> query(std::string_view sql);
  // A prepared statement with bound values; prepared once per connection and kept.
  [[nodiscard]] Result<std::vector<Row>> run(const std::string& sql,
                                             const std::vector<Param>& params,
                                             std::uint64_t* insertId = nullptr);

  // Whether the server still answers; a connection that does not is marked broken.
  [[nodiscard]] Status ping();
  // Set after an error that leaves the connection in an unknown state.
  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }
  // The server's or the connector's number for the last statement that failed on this
  // connection; 0 while none has, and again after one that succeeded.
  unsigned lastError() const { return lastError_; }

 private:
  explicit Connection(MYSQL* mysql, StatementObserver observer)
      : mysql_(mysql), observer_(std::move(observer)) {}
  void notify(std::string_view sql, const Status& outcome);
  void noteError(unsigned number);
  Result<Statement*> prepared(const std::string& sql);

  MYSQL* mysql_;
  StatementObserver observer_;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> statements_;
  bool broken_ = false;
  unsigned lastError_ = 0;
};

}  // namespace corvane::ledger
