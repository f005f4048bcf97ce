/*
 * Formats MySQL client failures as Error values. Each errorOf reads number, state and message from
 * its handle, so it must run before another call on that handle replaces them.
 */
#include "ledger/mysql_error.h"

#include <string>

namespace corvane::ledger {

bool isClientError(unsigned number) {
  return (number >= 2000 && number < 3000) || (number >= 5000 && number < 6000);
}

Error mysqlError(unsigned number, std::string_view sqlstate, std::string_view message) {
  std::string text = "Error " + std::to_string(number);
  // 1062 with state 23000 gives "Error 1062 (23000): ...", but 2013 gives "Error 2013: ..."
  // whatever its state.
  if (!isClientError(number) && !sqlstate.empty() && sqlstate != "00000") {
    text += " (";
    text += sqlstate;
    text += ")";
  }
  text += ": ";
  text += message.empty() ? std::string_view("unknown error") : message;
  return Error(std::move(text));
}

Error errorOf(MYSQL* mysql) {
  return mysqlError(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
}

Error errorOf(MYSQL_STMT* stmt) {
  return mysqlError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

}  // namespace corvane::ledger
