#pragma once
// The MySQL server address of the configuration: a host alone or host:port.
//   ""            -> 127.0.0.1:3306
//   "db"          -> db:3306
//   "db:3307"     -> db:3307
//   "::1"         -> [::1]:3306  (a bare IPv6 address has no port)
//   "[::1]:3307"  -> [::1]:3307
// The connector takes host and port apart, so the brackets are not part of `host`.

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::ledger {

inline constexpr unsigned kDefaultMysqlPort = 3306;

struct Endpoint {
  std::string host;  // name or address, IPv6 without brackets
  unsigned port = kDefaultMysqlPort;
  bool operator==(const Endpoint&) const = default;
};

// The error text never repeats the input: a misplaced secret must not reach a log.
[[nodiscard]] Result<Endpoint> parseHost(std::string_view text);

// "host:port", with brackets around an IPv6 address.
std::string endpointText(const Endpoint& endpoint);

}  // namespace corvane::ledger
