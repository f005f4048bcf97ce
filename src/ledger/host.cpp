/*
 * Turns a configured host text into an Endpoint and writes one back as text. parseHost settles the
 * empty text and zero bytes first, then lets splitHostPort cut the rest and checks the pieces with
 * bareIpv6 and parsePort. Failures come back as a Result error.
 */
#include "ledger/host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "common/host_port.h"

namespace corvane::ledger {
namespace {

Result<unsigned> parsePort(std::string_view text) {
  auto port = readPort(text);
  if (!port) return fail("invalid MySQL host: the port is not a number from 1 to 65535");
  return *port;
}

// An IPv6 address, optionally followed by "%zone" (an interface name or number).
bool bareIpv6(std::string_view text) {
  auto percent = text.find('%');
  if (percent != std::string_view::npos) {
    auto zone = text.substr(percent + 1);
    if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        })) {
      return false;
    }
  }
  // inet_pton needs a terminated string and knows no zone, so "fe80::1%eth0" is tested as
  // "fe80::1". Without a '%' the substr keeps the whole text.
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
  const HostPort hp = splitHostPort(text);
  if (hp.bracketed) {
    if (hp.unclosed) return fail("invalid MySQL host: missing ']'");
    std::string host(hp.host);
    if (!bareIpv6(host)) return fail("invalid MySQL host: no IPv6 address in brackets");
    if (hp.strayAfterBracket) return fail("invalid MySQL host: unexpected text after ']'");
    if (!hp.port) return Endpoint{std::move(host), kDefaultMysqlPort};
    auto port = parsePort(*hp.port);
    if (!port) return port.error();
    return Endpoint{std::move(host), *port};
  }
  if (!hp.port) return Endpoint{std::string(text), kDefaultMysqlPort};
  // More than one ':' is an IPv6 address, which takes no port without brackets.
  if (hp.host.find(':') != std::string_view::npos) {
    // The whole text is tested, not hp.host: in "fe80::1" the last group belongs to the address
    // and is no port.
    if (!bareIpv6(text)) return fail("invalid MySQL host: too many colons");
    return Endpoint{std::string(text), kDefaultMysqlPort};
  }
  auto port = parsePort(*hp.port);
  if (!port) return port.error();
  std::string host(hp.host);
  if (host.empty()) host = "127.0.0.1";
  return Endpoint{std::move(host), *port};
}

std::string endpointText(const Endpoint& endpoint) {
  std::string port = std::to_string(endpoint.port);
  // Without brackets the port would read as one more group of the address.
  if (endpoint.host.find(':') != std::string::npos) return "[" + endpoint.host + "]:" + port;
  return endpoint.host + ":" + port;
}

}  // namespace corvane::ledger
