/*
 * Splits a node address into the parts the transports need and finds the proxy for a WebSocket
 * connection. parseNodeAddress first looks for a scheme: without one the text is an IPC path or a
 * refused host:port, with one it is taken apart from left to right into user-info, host, port and
 * target. wsProxyFor runs the environment's proxy text through the same parser, and redactedUrl
 * uses it to tell socket paths from URLs that need masking.
 */
#include "chain/eth/node_address.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "chain/eth/client.h"
#include "common/host_port.h"
#include "common/text.h"

namespace corvane::eth {

namespace {

bool isSchemeChar(char c) {
  // The cast matters because std::isalnum is undefined for negative char values.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be present: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= s.size()) return fail("invalid URL escape");
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return fail("invalid URL escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool plainUrlChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f;
}

// The scheme of `text`, when it begins with one followed by ':' before any '/', '?' or '#'.
std::optional<std::string_view> schemeOf(std::string_view text) {
  // Whichever delimiter comes first decides: in "/tmp/a:b" the slash precedes the colon, so there
  // is no scheme and the text can be a path.
  auto end = text.find_first_of(":/?#");
  if (end == std::string_view::npos || end == 0 || text[end] != ':') return std::nullopt;
  auto s = text.substr(0, end);
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), isSchemeChar)) return std::nullopt;
  return s;
}

bool looksLikeHostPort(std::string_view text) {
  auto colon = text.find(':');
  // With no slash at all, find returns npos, which is larger than any colon position, so the test
  // holds.
  return colon != std::string_view::npos && text.find('/') > colon;
}

}  // namespace

std::string NodeAddress::hostHeader() const {
  std::string h = ipv6 ? "[" + host + "]" : host;
  // Only a port written in the URL is repeated, even when it equals the scheme's default.
  if (explicitPort) h += ":" + std::to_string(port);
  return h;
}

std::string NodeAddress::urlWithoutUserInfo() const {
  return scheme + "://" + hostHeader() + target;
}

Result<NodeAddress> parseNodeAddress(std::string_view text) {
  if (text.empty()) return fail("empty node address");
  NodeAddress a;
  auto scheme = schemeOf(text);
  if (!scheme) {
    if (looksLikeHostPort(text)) {
      return fail("node address has no scheme (use http://, https://, ws://, wss:// or a path)");
    }
    // A filesystem path cannot contain a NUL byte.
    if (text.find('\0') != std::string_view::npos) return fail("invalid IPC path");
    a.transport = Transport::Ipc;
    a.path = std::string(text);
    return a;
  }
  a.scheme = lower(*scheme);
  if (a.scheme == "http" || a.scheme == "https") {
    a.transport = Transport::Http;
  } else if (a.scheme == "ws" || a.scheme == "wss") {
    a.transport = Transport::Ws;
  } else {
    return fail("no known transport for URL scheme \"" + a.scheme + "\"");
  }
  a.tls = a.scheme == "https" || a.scheme == "wss";
  a.port = a.tls ? 443 : 80;

  std::string_view rest = text.substr(scheme->size() + 1);
  if (rest.substr(0, 2) != "//") return fail("invalid URL: missing \"//\" after the scheme");
  rest.remove_prefix(2);
  if (!std::all_of(rest.begin(), rest.end(), plainUrlChar)) {
    return fail("invalid URL: control, space or non-ASCII character");
  }
  auto authEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view after = rest.substr(authEnd);

  // The last '@' ends the user-info, so a raw one in the password survives: "u:p@q@host" gives
  // password "p@q" and host "host".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon ends the user name; later ones belong to the password. Decoding comes after
    // the split, so "%3A" and "%40" never act as separators. Without a colon the password stays
    // unset, while "u:@host" sets an empty one.
    auto colon = info.find(':');
    auto user = percentDecode(info.substr(0, colon));
    if (!user) return fail("invalid URL: bad escape in user-info");
    a.user = *user;
    if (colon != std::string_view::npos) {
      auto pass = percentDecode(info.substr(colon + 1));
      if (!pass) return fail("invalid URL: bad escape in user-info");
      a.password = *pass;
    }
  }

  const HostPort hp = splitHostPort(authority);
  a.host = std::string(hp.host);
  if (hp.bracketed) {
    if (hp.unclosed) return fail("invalid URL: unclosed IPv6 host");
    a.ipv6 = true;
    if (hp.strayAfterBracket) return fail("invalid URL: junk after IPv6 host");
    // This checks the characters only, not the IPv6 grammar; a zone suffix is refused because '%'
    // is not among them.
    if (a.host.empty() || !std::all_of(a.host.begin(), a.host.end(), [](char c) {
          return hexDigit(c) >= 0 || c == ':' || c == '.';
        })) {
      return fail("invalid URL: bad IPv6 host");
    }
  } else {
    if (a.host.empty()) return fail("invalid URL: no host");
    if (!std::all_of(a.host.begin(), a.host.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
                 c == '~';
        })) {
      return fail("invalid URL: bad character in host");
    }
  }
  if (hp.port && !hp.port->empty()) {
    auto port = readPort(*hp.port);
    if (!port) return fail("invalid URL: bad port");
    a.port = static_cast<std::uint16_t>(*port);
    a.explicitPort = true;
  }

  after = after.substr(0, after.find('#'));
  a.target = std::string(after);
  if (a.target.empty() || a.target[0] == '?') a.target.insert(0, "/");
  return a;
}

std::string basicAuthorization(const std::string& user, const std::string& password) {
  return "Basic " + base64Encode(user + ":" + password);
}

std::optional<std::string> proxyFromEnvironment(bool tls, const std::string& host) {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // A variable set to an empty text counts as unset, so the lookup goes on to the next name.
    if (v && *v) return std::string(v);
    return std::nullopt;
  };
  // Upper-case HTTP_PROXY is left out, as in libcurl, because under CGI a request's Proxy header
  // sets that variable.
  std::optional<std::string> proxy =
      tls ? (env("https_proxy") ? env("https_proxy") : env("HTTPS_PROXY")) : env("http_proxy");
  if (!proxy) proxy = env("all_proxy") ? env("all_proxy") : env("ALL_PROXY");
  if (!proxy) return std::nullopt;

  auto noProxy = env("no_proxy") ? env("no_proxy") : env("NO_PROXY");
  if (noProxy) {
    std::string h = lower(host);
    std::string_view list = *noProxy;
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view entry = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
      while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
      if (entry == "*") return std::nullopt;
      // Dropping one leading dot makes ".example.com" and "example.com" mean the same.
      if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
      if (entry.empty()) continue;
      std::string e = lower(entry);
      // The added dot limits suffix matches to whole labels: "example.com" covers
      // "api.example.com" but not "myexample.com".
      if (h == e || (h.size() > e.size() && h.ends_with("." + e))) return std::nullopt;
    }
  }
  return proxy;
}

std::string redactedUrl(const std::string& address) {
  // A socket path carries no secret and is what an operator looks for.
  auto parsed = parseNodeAddress(address);
  // A text that fails to parse goes on to masking too, since a malformed URL may still hold a
  // password.
  if (parsed && parsed->transport == Transport::Ipc) return address;
  return maskNodeAddress(address, {});
}

Result<std::optional<WsProxy>> wsProxyFor(const NodeAddress& a) {
  auto text = proxyFromEnvironment(a.tls, a.host);
  if (!text) return std::optional<WsProxy>();
  std::string t = *text;
  if (t.find("://") == std::string::npos) t = "http://" + t;
  auto p = parseNodeAddress(t);
  if (!p || p->scheme != "http") {
    return fail("websocket proxy " + redactedUrl(*text) + ": only http:// proxies are supported");
  }
  WsProxy out;
  out.host = p->host;
  out.port = std::to_string(p->explicitPort ? p->port : 1080);
  if (p->hasUserInfo()) out.authorization = basicAuthorization(p->user, p->password.value_or(""));
  return std::optional<WsProxy>(std::move(out));
}

}  // namespace corvane::eth
