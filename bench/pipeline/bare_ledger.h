/*
 * Runs single ledger rows through one MySQL-protocol connection, each as its own explicit
 * transaction. open() connects and prepares the insert, and has to succeed before insert(), which
 * reuses that prepared statement for each row it gets. The object owns both the connection and the
 * statement, so they carry over from one insert to the next and are released together at the end.
 * Failures come back as text, success as an empty string.
 */
#pragma once
// The ledger's three statements on bare Connector/C: START TRANSACTION, the row insert
// (prepared once per connection, with RETURNING as Corvane uses on MariaDB), COMMIT.
// The yardstick for Corvane's insert path and the floor's ledger step.

#include <mysql.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

namespace corvane::bench {

class BareLedger {
 public:
  struct Row {
    std::string txId, network, coin, from, to, amount, txHash;
  };

  BareLedger() = default;
  BareLedger(const BareLedger&) = delete;
  BareLedger& operator=(const BareLedger&) = delete;
  ~BareLedger() {
    // The statement is closed first, while its connection still exists. Either pointer is null if
    // open() never got that far.
    if (stmt_) mysql_stmt_close(stmt_);
    if (mysql_) mysql_close(mysql_);
  }

  // The error text, or empty once connected and prepared. `host` is "HOST:PORT".
  std::string open(const std::string& host, const std::string& user, const std::string& password,
                   const std::string& db) {
    mysql_ = mysql_init(nullptr);
    // Without a forced protocol, Connector/C on Unix takes the host "localhost" to mean the Unix
    // socket and ignores the port.
    unsigned int tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    auto colon = host.rfind(':');
    if (!mysql_real_connect(mysql_, host.substr(0, colon).c_str(), user.c_str(), password.c_str(),
                            db.c_str(), static_cast<unsigned>(std::stoi(host.substr(colon + 1))),
                            nullptr, 0)) {
      return std::string("mysql connect: ") + mysql_error(mysql_);
    }
    static const std::string sql =
        "INSERT INTO `corvane_transaction` (`created_at`,`updated_at`,`deleted_at`,`tx_id`,"
        "`network`,`coin`,`from`,`to`,`amount`,`tx_hash`) VALUES (?,?,?,?,?,?,?,?,?,?) "
        "RETURNING `id`";
    stmt_ = mysql_stmt_init(mysql_);
    if (mysql_stmt_prepare(stmt_, sql.data(), static_cast<unsigned long>(sql.size()))) {
      return std::string("mysql prepare: ") + mysql_stmt_error(stmt_);
    }
    return {};
  }

  // The error text, or empty once committed.
  std::string insert(const Row& row) {
    if (mysql_real_query(mysql_, "START TRANSACTION", 17)) return mysql_error(mysql_);
    auto now = std::chrono::system_clock::now();
    std::time_t tt = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&tt, &tm);
    MYSQL_TIME when{};
    when.year = static_cast<unsigned>(tm.tm_year + 1900);
    when.month = static_cast<unsigned>(tm.tm_mon + 1);
    when.day = static_cast<unsigned>(tm.tm_mday);
    when.hour = static_cast<unsigned>(tm.tm_hour);
    when.minute = static_cast<unsigned>(tm.tm_min);
    when.second = static_cast<unsigned>(tm.tm_sec);
    // second_part is in microseconds but only milliseconds are kept: 1700000000123 ms gives 123
    // after the % and 123000 after the multiplication.
    when.second_part = static_cast<unsigned long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000 * 1000);
    when.time_type = MYSQL_TIMESTAMP_DATETIME;
    const std::string* texts[] = {&row.txId, &row.network, &row.coin,  &row.from,
                                  &row.to,   &row.amount,  &row.txHash};
    MYSQL_BIND b[10] = {};
    // The binds hold addresses, so `when`, `lengths` and the row's texts must stay in place until
    // mysql_stmt_execute has read them.
    unsigned long lengths[10] = {};
    for (int i = 0; i < 2; ++i) {
      b[i].buffer_type = MYSQL_TYPE_DATETIME;
      b[i].buffer = &when;
    }
    // A new row is not deleted, so `deleted_at` is bound as NULL.
    b[2].buffer_type = MYSQL_TYPE_NULL;
    for (int i = 0; i < 7; ++i) {
      lengths[3 + i] = texts[i]->size();
      b[3 + i].buffer_type = MYSQL_TYPE_STRING;
      b[3 + i].buffer = const_cast<char*>(texts[i]->data());
      b[3 + i].buffer_length = lengths[3 + i];
      b[3 + i].length = &lengths[3 + i];
    }
    if (mysql_stmt_bind_param(stmt_, b) || mysql_stmt_execute(stmt_)) {
      std::string e = mysql_stmt_error(stmt_);
      mysql_real_query(mysql_, "ROLLBACK", 8);
      return "insert: " + e;
    }
    long long newId = 0;
    MYSQL_BIND r{};
    r.buffer_type = MYSQL_TYPE_LONGLONG;
    r.buffer = &newId;
    // The RETURNING row has to be taken off the connection before COMMIT; with a result still
    // pending, the client rejects the next command as out of sync.
    mysql_stmt_bind_result(stmt_, &r);
    mysql_stmt_store_result(stmt_);
    while (mysql_stmt_fetch(stmt_) == 0) {
    }
    mysql_stmt_free_result(stmt_);
    if (mysql_real_query(mysql_, "COMMIT", 6)) return mysql_error(mysql_);
    return {};
  }

 private:
  MYSQL* mysql_ = nullptr;
  MYSQL_STMT* stmt_ = nullptr;
};

}  // namespace corvane::bench
