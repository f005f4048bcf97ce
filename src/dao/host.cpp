/*
 * Turns a configured MySQL host text into an endpoint and writes an endpoint back as text.
 * parseHost picks the form from a leading bracket or the number of colons, leaving port digits to
 * parsePort and IPv6 syntax to bareIpv6. The first violation ends parsing with an error.
 */
#include "dao/host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace corvane::dao {
namespace {

Result<unsigned> parsePort(std::string_view text) {
  // At most five digits keeps the sum below small: "99999" still fits and is then refused by the
  // range check. Signs and spaces fail here too.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("invalid MySQL host: the port is not a number from 1 to 65535");
  }
  unsigned port = 0;
  for (char c : text) port = port * 10 + static_cast<unsigned>(c - '0');
  if (port == 0 || port > 65535) {
    return fail("invalid MySQL host: the port is not a number from 1 to 65535");
  }
  return port;
}

// An IPv6 address, optionally followed by "%zone" (an interface name or number).
bool bareIpv6(std::string_view text) {
  // inet_pton takes no zone, so the zone is checked by hand and cut off: "fe80::1%eth0" is tested
  // as "fe80::1".
  auto percent = text.find('%');
  if (percent != std::string_view::npos) {
    auto zone = text.substr(percent + 1);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        })) {
      return false;
    }
  }
  std::string address(text.substr(0, percent));
  in6_addr parsed{};
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

Result<Endpoint> parseHost(std::string_view text) {
  if (text.empty()) return Endpoint{"127.0.0.1", kDefaultMysqlPort};
  // The connector takes C strings; a zero byte would silently cut the name short.
  if (text.find('\0') != std::string_view::npos) {
    return fail("invalid MySQL host: contains a zero byte");
  }
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("invalid MySQL host: missing ']'");
    std::string host(text.substr(1, close - 1));
    if (!bareIpv6(host)) return fail("invalid MySQL host: no IPv6 address in brackets");
    auto rest = text.substr(close + 1);
    if (rest.empty()) return Endpoint{std::move(host), kDefaultMysqlPort};
    if (rest.front() != ':') return fail("invalid MySQL host: unexpected text after ']'");
    auto port = parsePort(rest.substr(1));
    if (!port) return port.error();
    return Endpoint{std::move(host), *port};
  }
  // One colon sets off a port, while several must form a bare IPv6 address, which cannot carry a
  // port: "db:3307" gives db and 3307, but "::1:3307" is wholly an address with the default port.
  auto colons = std::count(text.begin(), text.end(), ':');
  if (colons == 0) return Endpoint{std::string(text), kDefaultMysqlPort};
  if (colons > 1) {
    if (!bareIpv6(text)) return fail("invalid MySQL host: too many colons");
    return Endpoint{std::string(text), kDefaultMysqlPort};
  }
  auto colon = text.find(':');
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return port.error();
  std::string host(text.substr(0, colon));
  if (host.empty()) host = "127.0.0.1";
  return Endpoint{std::move(host), *port};
}

std::string endpointText(const Endpoint& endpoint) {
  std::string port = std::to_string(endpoint.port);
  // Brackets keep the port apart from the address's own colons, so parseHost can read "[::1]:3306"
  // back.
  if (endpoint.host.find(':') != std::string::npos) return "[" + endpoint.host + "]:" + port;
  return endpoint.host + ":" + port;
}

}  // namespace corvane::dao
