#pragma once
// Reading an Ethereum node address: an http(s) or ws(s) URL, or a filesystem path naming
// an IPC socket. Also the environment's proxy for a WebSocket connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::eth {

enum class Transport { Http, Ws, Ipc };

struct NodeAddress {
  Transport transport = Transport::Ipc;
  bool tls = false;    // https, wss
  std::string scheme;  // lower case: "http", "https", "ws", "wss"; empty for IPC
  std::string user;    // percent-decoded user-info; with `password` sent as Basic auth
  std::optional<std::string> password;
  std::string host;  // without brackets for IPv6
  bool ipv6 = false;
  std::uint16_t port = 0;  // the scheme's default when the URL names none
  bool explicitPort = false;
  std::string target;  // path and query, "/" when empty
  std::string path;    // IPC: the socket path
  bool hasUserInfo() const { return !user.empty() || password.has_value(); }
  // The URL without user-info or fragment: what is handed to libcurl.
  std::string urlWithoutUserInfo() const;
  // host[:port] as a Host header carries it.
  std::string hostHeader() const;
};

// Fails for an empty text, a bare host:port, an unknown scheme or a malformed URL.
[[nodiscard]] Result<NodeAddress> parseNodeAddress(std::string_view text);

// "Basic " + base64(user ":" password).
std::string basicAuthorization(const std::string& user, const std::string& password);

// The proxy URL the environment names for a ws/wss connection to `host`, following
// libcurl's rules so that http and ws traffic go the same way: ws reads http_proxy,
// wss reads https_proxy or HTTPS_PROXY, either falls back to all_proxy or ALL_PROXY;
// no_proxy or NO_PROXY lists hosts (or domain suffixes, or "*") reached directly.
std::optional<std::string> proxyFromEnvironment(bool tls, const std::string& host);

// The HTTP proxy a ws/wss connection to `address` goes through with CONNECT: the one the
// environment names (proxyFromEnvironment), "http://" when it names no scheme, port 1080
// when it names none, Basic authorization from its user-info.
struct WsProxy {
  std::string host;
  std::string port;
  std::optional<std::string> authorization;
};
// None when the environment names no proxy for the host; fails, with the proxy's address
// masked, for one that is not an http:// URL.
[[nodiscard]] Result<std::optional<WsProxy>> wsProxyFor(const NodeAddress& address);

}  // namespace corvane::eth
