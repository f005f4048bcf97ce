// The admin listener's reading of requests: the input is sent as it is to a live listener
// on loopback (with the sending side then closed, so a partial request ends at once).
// Whatever the bytes, the listener must answer with a well-formed status line and never
// a 5xx, or close without an answer; it must not crash, hang or stop serving.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "admin/admin_server.h"
#include "admin/prometheus_metrics.h"

using namespace corvane;

namespace {

struct Listener {
  std::shared_ptr<admin::PrometheusMetrics> metrics = std::make_shared<admin::PrometheusMetrics>();
  std::shared_ptr<admin::Readiness> readiness = std::make_shared<admin::Readiness>();
  std::unique_ptr<admin::AdminServer> server;
  Listener() {
    // Ready, so that no honest answer is a 5xx.
    readiness->add("database", [] { return Status(); });
    admin::AdminOptions options;
    options.listen = "127.0.0.1:0";
    options.requestTimeout = std::chrono::milliseconds(2000);
    auto s = admin::AdminServer::start(options, metrics->collectables(), readiness);
    if (!s) std::abort();
    server = std::move(*s);
  }
};

// The reply, or "" when the listener closed without one. Aborts when it hangs.
std::string exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) std::abort();  // a hang is a finding
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Listener listener;
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string reply = exchange(listener.server->port(), in);
  if (!reply.empty()) {
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) __builtin_trap();
    const char klass = reply[9];
    if (klass < '2' || klass > '4') __builtin_trap();
  }
  // The routing itself, on the same bytes split into a method and a path.
  const auto space = in.find(' ');
  const auto reply2 = listener.server->route(
      in.substr(0, space), space == std::string::npos ? "" : in.substr(space + 1));
  if (reply2.status != 0 && (reply2.status < 200 || reply2.status >= 500)) __builtin_trap();
  return 0;
}
