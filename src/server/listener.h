#pragma once
// The TCP listener of the gRPC server. Opened by the shell itself, before any chain node
// is contacted, so that an address in use or a malformed address ends start-up at that
// step; gRPC C++ would only bind when the server starts, and shares ports by default.
// Accepted connections are handed to the gRPC server one by one.

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace grpc {
class Server;
}

namespace corvane::server {

// The host and port texts of a listen address, as getaddrinfo is then asked for them.
struct ListenAddress {
  std::string host;  // empty: all interfaces
  std::string port;  // a number or a service name; empty: one the system picks
};
// "host:port", "[v6]:port" or ":port", read without looking anything up; a numeric port
// must be at most 65535.
[[nodiscard]] Result<ListenAddress> readListenAddress(const std::string& address);

class Listener {
 public:
  // "host:port"; an empty host listens on all interfaces, port 0 on a port the system
  // picks. SO_REUSEADDR on (restarts while old connections linger), SO_REUSEPORT off (a
  // second process cannot share the port).
  [[nodiscard]] static Result<std::unique_ptr<Listener>> open(const std::string& address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // The bound address, e.g. "127.0.0.1:43121" or "[::]:6667".
  const std::string& boundAddress() const { return bound_; }

  // Accepts until accepting fails for good and returns that error; passing failures
  // (an aborted handshake, too many open files for a moment) are waited out. Each
  // accepted socket is non-blocking and is owned by `onConnection`.
  Error acceptLoop(const std::function<void(int fd)>& onConnection);
  // acceptLoop handing each connection to `server` (built without listening ports).
  Error serve(::grpc::Server& server);

  // Makes a running acceptLoop fail (tests).
  void shutdown();

 private:
  Listener(int fd, int port, std::string bound) : fd_(fd), port_(port), bound_(std::move(bound)) {}
  int fd_;
  int port_;
  std::string bound_;
};

}  // namespace corvane::server
