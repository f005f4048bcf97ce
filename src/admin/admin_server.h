#pragma once
// The admin HTTP listener: GET /metrics (Prometheus text exposition through prometheus-cpp's
// Exposer), GET /healthz (the process serves) and GET /readyz (the readiness report; 200
// when ready, 503 when not). Nothing on it changes state. Any other method on these paths
// is 405, any other path 404, and a request civetweb cannot read is refused by civetweb
// with a 4xx; a client that stops half-way is dropped after the request time-out.
//
// It is a port of its own, never the gRPC port, and opens only when configured.

#include <prometheus/collectable.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "admin/readiness.h"
#include "common/result.h"

namespace prometheus {
class Exposer;
}

namespace corvane::admin {

// "host:port" with an IPv4 address as host; an empty host listens on every interface.
// Port 0 takes a free port. Host names are refused (the admin port is bound to an address,
// never to what a name resolves to), and so is IPv6: Debian's civetweb is built without it.
struct ListenAddress {
  std::string host;  // "127.0.0.1", or empty
  int port = 0;
};
[[nodiscard]] Result<ListenAddress> parseListenAddress(const std::string& text);

struct AdminOptions {
  std::string listen;
  std::size_t threads = 4;
  // How long a connection may take to send its request before it is dropped.
  std::chrono::milliseconds requestTimeout{10000};
};

class AdminServer {
 public:
  // Binds and starts serving. `collectables` are what /metrics shows (held weakly: the
  // caller keeps them alive); `readiness` may be null (then /readyz is always ready).
  [[nodiscard]] static Result<std::unique_ptr<AdminServer>> start(
      const AdminOptions& options, std::vector<std::weak_ptr<prometheus::Collectable>> collectables,
      std::shared_ptr<const Readiness> readiness);
  // Stops the listener and waits for requests in progress.
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  int port() const { return port_; }
  // The bound address, e.g. "127.0.0.1:9464" ("0.0.0.0:9464" for every interface).
  const std::string& boundAddress() const { return bound_; }

  // The answer to one request that is not /metrics: status and body. Public for tests and
  // the fuzz target; the listener sends exactly this.
  struct Reply {
    int status = 0;  // 0: not ours, /metrics is served by the Exposer
    std::string body;
    std::string allow;  // the Allow header of a 405
  };
  Reply route(const std::string& method, const std::string& path) const;

 private:
  AdminServer() = default;

  std::unique_ptr<prometheus::Exposer> exposer_;
  std::shared_ptr<const Readiness> readiness_;
  int port_ = 0;
  std::string bound_;
};

}  // namespace corvane::admin
