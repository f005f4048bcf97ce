/*
 * Sends SQL over one MySQL connection in two ways: as plain text through query() and exec(), or
 * through run() as a prepared statement with bound values, kept in a map under its text. Both copy
 * the rows into strings of their own, so a result does not depend on the connector's buffers. When
 * a statement fails, noteError() keeps the number and may mark the connection broken, and notify()
 * then tells the observer, if there is one.
 */
#include "ledger/connection.h"

#include <mutex>

#include "ledger/mysql_error.h"

namespace corvane::ledger {
namespace {

// The connector's global state must be set up once, before threads use it.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// A zero or negative setting becomes one second, so a time-out is never passed on as 0.
unsigned int seconds(std::chrono::seconds s) {
  return s.count() <= 0 ? 1u : static_cast<unsigned int>(s.count());
}

// Column texts up to this size are read in the first pass; longer ones are fetched
// again with their full length.
constexpr unsigned long kFirstPass = 64;

}  // namespace

Statement::~Statement() { mysql_stmt_close(stmt_); }

Result<std::vector<Row>> Statement::run(const std::vector<Param>& params) {
  // The bind call takes an array without its size, so with too few values the connector would read
  // past the end of `binds`.
  if (mysql_stmt_param_count(stmt_) != params.size()) {
    return fail("statement expects " + std::to_string(mysql_stmt_param_count(stmt_)) +
                " values, got " + std::to_string(params.size()));
  }
  // The binds hold pointers into these arrays, which are therefore sized once and must live until
  // the execute returns. Texts are not copied either: what a string_view points to must stay valid
  // for the whole call.
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  std::vector<MYSQL_TIME> times(params.size());
  std::vector<unsigned long long> numbers(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    b = MYSQL_BIND{};
    if (std::holds_alternative<std::monostate>(params[i])) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (auto* text = std::get_if<std::string_view>(&params[i])) {
      lengths[i] = static_cast<unsigned long>(text->size());
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(text->data());
      b.buffer_length = lengths[i];
      b.length = &lengths[i];
    } else if (auto* n = std::get_if<std::uint64_t>(&params[i])) {
      numbers[i] = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &numbers[i];
      // Without the flag a value above 9223372036854775807 would be taken as negative.
      b.is_unsigned = 1;
    } else {
      const DateTime& t = std::get<DateTime>(params[i]);
      MYSQL_TIME& mt = times[i];
      mt = MYSQL_TIME{};
      mt.year = static_cast<unsigned>(t.year);
      mt.month = static_cast<unsigned>(t.month);
      mt.day = static_cast<unsigned>(t.day);
      mt.hour = static_cast<unsigned>(t.hour);
      mt.minute = static_cast<unsigned>(t.minute);
      mt.second = static_cast<unsigned>(t.second);
      mt.second_part = t.microsecond;
      mt.time_type = MYSQL_TIMESTAMP_DATETIME;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &mt;
      b.buffer_length = sizeof(MYSQL_TIME);
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data())) return errorOf(stmt_);
  if (mysql_stmt_execute(stmt_)) return errorOf(stmt_);

  std::vector<Row> rows;
  unsigned columns = mysql_stmt_field_count(stmt_);
  // No columns means a statement without a result set, such as a plain INSERT; it succeeds with no
  // rows.
  if (columns == 0) return rows;
  // Pulls the whole result to the client. From here on every way out frees it, so that the kept
  // statement can be executed again.
  if (mysql_stmt_store_result(stmt_)) {
    Error e = errorOf(stmt_);
    mysql_stmt_free_result(stmt_);
    return e;
  }
  std::vector<MYSQL_BIND> out(columns);
  // Each fetch overwrites these buffers, so a row's values are copied out before the next one.
  std::vector<std::vector<char>> buffers(columns, std::vector<char>(kFirstPass));
  std::vector<unsigned long> outLengths(columns);
  std::vector<my_bool> nulls(columns), errors(columns);
  for (unsigned i = 0; i < columns; ++i) {
    out[i] = MYSQL_BIND{};
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = buffers[i].data();
    out[i].buffer_length = kFirstPass;
    out[i].length = &outLengths[i];
    out[i].is_null = &nulls[i];
    out[i].error = &errors[i];
  }
  if (mysql_stmt_bind_result(stmt_, out.data())) {
    Error e = errorOf(stmt_);
    mysql_stmt_free_result(stmt_);
    return e;
  }
  for (;;) {
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) break;
    // MYSQL_DATA_TRUNCATED is not an error here and falls through: it says that a column did not
    // fit its first buffer, which is handled below.
    if (rc == 1) {
      Error e = errorOf(stmt_);
      mysql_stmt_free_result(stmt_);
      return e;
    }
    Row row(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (nulls[i]) continue;
      // The length is that of the full value even when the buffer held only part of it. A value of
      // 64 bytes is taken from the buffer; one of 65 is fetched again.
      if (outLengths[i] <= kFirstPass) {
        row[i] = std::string(buffers[i].data(), outLengths[i]);
        continue;
      }
      std::string full(outLengths[i], '\0');
      MYSQL_BIND again{};
      unsigned long length = 0;
      again.buffer_type = MYSQL_TYPE_STRING;
      again.buffer = full.data();
      again.buffer_length = static_cast<unsigned long>(full.size());
      again.length = &length;
      // Offset 0 reads the column again from its start, so the part from the first pass is not
      // needed.
      if (mysql_stmt_fetch_column(stmt_, &again, i, 0)) {
        Error e = errorOf(stmt_);
        mysql_stmt_free_result(stmt_);
        return e;
      }
      full.resize(std::min<std::size_t>(length, full.size()));
      row[i] = std::move(full);
    }
    rows.push_back(std::move(row));
  }
  mysql_stmt_free_result(stmt_);
  return rows;
}

Result<std::unique_ptr<Connection>> Connection::open(const ConnectSettings& settings,
                                                     StatementObserver observer) {
  initLibrary();
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return fail("Error 2008: MySQL client ran out of memory");
  // "localhost" must still mean TCP, not the connector's Unix-socket default.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  unsigned int connectTimeout = seconds(settings.connectTimeout);
  unsigned int readTimeout = seconds(settings.readTimeout);
  unsigned int writeTimeout = seconds(settings.writeTimeout);
  my_bool off = 0;
  unsigned int noLocalInfile = 0;
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  // A dropped connection must fail visibly, not come back silently outside its
  // transaction.
  mysql_options(mysql, MYSQL_OPT_RECONNECT, &off);
  mysql_options(mysql, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  const char* db = settings.db.empty() ? nullptr : settings.db.c_str();
  if (mysql_real_connect(mysql, settings.endpoint.host.c_str(), settings.user.c_str(),
                         settings.password.c_str(), db, settings.endpoint.port, nullptr,
                         0) == nullptr) {
    // The error text belongs to the handle, so it is copied out before the handle is closed.
    Error e = errorOf(mysql);
    mysql_close(mysql);
    return e;
  }
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<Connection>(new Connection(mysql, std::move(observer)));
}

Connection::~Connection() {
  // The statements must be closed while the connection is still open. Left to the destruction of
  // the member, they would be closed only after mysql_close().
  statements_.clear();
  mysql_close(mysql_);
}

// Only a success resets the number here; that of a failure was set by noteError() beforehand.
void Connection::notify(std::string_view sql, const Status& outcome) {
  if (outcome) lastError_ = 0;
  if (observer_) observer_(sql, outcome);
}

// broken_ is not cleared by a later success, unlike lastError_: once marked, the connection stays
// broken.
void Connection::noteError(unsigned number) {
  lastError_ = number;
  if (isClientError(number)) broken_ = true;
}

Status Connection::exec(std::string_view sql) {
  auto rows = query(sql);
  if (!rows) return rows.error();
  return {};
}

std::vector<Row> takeRows(MYSQL_RES* res) {
  std::vector<Row> rows;
  const unsigned columns = mysql_num_fields(res);
  while (MYSQL_ROW r = mysql_fetch_row(res)) {
    // The lengths belong to the row just fetched. They are needed because a value may contain zero
    // bytes, where a plain C string would end early.
    unsigned long* lengths = mysql_fetch_lengths(res);
    Row row(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (r[i] != nullptr) row[i] = std::string(r[i], lengths[i]);
    }
    rows.push_back(std::move(row));
  }
  mysql_free_result(res);
  return rows;
}

Result<std::vector<Row>> Connection::query(std::string_view sql) {
  // Every return below goes through this, so the observer hears of each statement once, whether it
  // worked or not.
  auto finish = [&](Result<std::vector<Row>> r) {
    notify(sql, r ? Status{} : Status{r.error()});
    return r;
  };
  if (mysql_real_query(mysql_, sql.data(), static_cast<unsigned long>(sql.size()))) {
    noteError(mysql_errno(mysql_));
    return finish(errorOf(mysql_));
  }
  std::vector<Row> rows;
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (res == nullptr) {
    // A null result has two meanings. With a field count of 0 the statement returns no rows by
    // nature, such as an UPDATE; otherwise rows were due and could not be read.
    if (mysql_field_count(mysql_) != 0) {
      noteError(mysql_errno(mysql_));
      return finish(errorOf(mysql_));
    }
    return finish(rows);
  }
  return finish(takeRows(res));
}

// The map owns the statement, so the pointer is good only until run() erases it or the connection
// ends. A failed prepare stores nothing, and the next call tries again.
Result<Statement*> Connection::prepared(const std::string& sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second.get();
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) {
    noteError(mysql_errno(mysql_));
    return errorOf(mysql_);
  }
  if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size()))) {
    noteError(mysql_stmt_errno(stmt));
    // Copied before the close, which frees the statement that holds the error text.
    Error e = errorOf(stmt);
    mysql_stmt_close(stmt);
    return e;
  }
  auto owned = std::make_unique<Statement>(stmt, sql);
  Statement* raw = owned.get();
  statements_.emplace(sql, std::move(owned));
  return raw;
}

Result<std::vector<Row>> Connection::run(const std::string& sql, const std::vector<Param>& params,
                                         std::uint64_t* insertId) {
  auto stmt = prepared(sql);
  if (!stmt) {
    notify(sql, stmt.error());
    return stmt.error();
  }
  auto rows = (*stmt)->run(params);
  if (!rows) {
    // Must come before the erase below, which destroys the statement that `*stmt` points to.
    noteError((*stmt)->lastErrno());
    // A statement whose execution failed is not run again: the connector can be left
    // waiting for a result the server never sends (seen with RETURNING after a
    // duplicate key). It is prepared afresh next time.
    statements_.erase(sql);
  } else if (insertId != nullptr) {
    *insertId = (*stmt)->insertId();
  }
  notify(sql, rows ? Status{} : Status{rows.error()});
  return rows;
}

// A connection already marked broken is refused without asking the server. A failed ping marks it
// broken but leaves lastError_ alone, and the observer is not told.
Status Connection::ping() {
  if (broken_) return fail("Error 2006: the connection is broken");
  if (mysql_ping(mysql_) != 0) {
    broken_ = true;
    return errorOf(mysql_);
  }
  return {};
}

}  // namespace corvane::ledger
