#pragma once
// A plain HTTP/1.x client over a loopback socket, for the admin listener: whole requests
// as given (malformed ones too), the reply read until the server closes.

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace corvane::testsupport {

struct RawExchange {
  std::string received;  // every byte the server sent
  bool closed = false;   // the server closed the connection (else the wait ran out)
  bool connected = false;
};

// Connects to 127.0.0.1:`port`, sends `request`, then reads until the server closes or
// `wait` passes without a byte.
RawExchange exchangeRaw(int port, const std::string& request,
                        std::chrono::milliseconds wait = std::chrono::seconds(20));

struct HttpReply {
  int status = 0;                              // 0: no status line came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The status line, headers and body of a raw reply.
std::optional<HttpReply> parseHttpReply(const std::string& raw);

// GET `path` with HTTP/1.1 and "Connection: close".
std::optional<HttpReply> httpGet(int port, const std::string& path);

}  // namespace corvane::testsupport
