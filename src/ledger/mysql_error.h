#pragma once
// Error texts of the MySQL client, in the form operators know from the server:
// "Error <number> (<SQL state>): <message>", or "Error <number>: <message>" when there
// is no SQL state. The connector's own (client-side) errors carry no server state, so
// they use the short form. The connector never puts the password into a message.

#include <mysql.h>

#include <string_view>

#include "common/result.h"

namespace corvane::ledger {

// Pure formatting: `sqlstate` empty or "00000" means no state.
[[nodiscard]] Error mysqlError(unsigned number, std::string_view sqlstate,
                               std::string_view message);
[[nodiscard]] Error errorOf(MYSQL* mysql);
[[nodiscard]] Error errorOf(MYSQL_STMT* stmt);

// Connector errors (2000-2999, 5000-5999) say the connection itself failed or is in an
// unknown state (2006 gone, 2013 lost ...); such a connection is never handed out again.
[[nodiscard]] bool isClientError(unsigned number);

}  // namespace corvane::ledger
