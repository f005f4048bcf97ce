/*
 * Turns a listen address into a listening TCP socket and feeds accepted connections to a gRPC
 * server. Listener::open checks the text through readListenAddress, resolves it with getaddrinfo,
 * orders the results by address family and tries them with bindAndListen until one listens or a
 * failure ends the search. The Listener then owns that descriptor until it is destroyed.
 * acceptLoop blocks on it and passes each new socket to a callback, and serve is the same loop
 * with gRPC as the callback. The loop must have returned before the Listener is destroyed, because
 * it reads fd_ and bound_ without a lock.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/host_port.h"
#include "common/text.h"

namespace corvane::server {

namespace {

struct HostPortText {
  std::string host;
  std::string port;
};

// host:port, [v6]:port, :port. The text of the errors follows the usual wording.
Result<HostPortText> splitListenAddress(const std::string& address) {
  auto bad = [&](const std::string& why) { return fail("address " + address + ": " + why); };
  const HostPort hp = splitHostPort(address);
  if (hp.bracketed) {
    if (hp.unclosed) return bad("missing ']' in address");
    if (!hp.port) return bad("missing port in address");
    if (hp.port->find(':') != std::string_view::npos) return bad("too many colons in address");
  } else {
    if (!hp.port) return bad("missing port in address");
    // A colon still in the host part means an IPv6 address written without brackets, where the
    // start of the port would be ambiguous.
    if (hp.host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (hp.host.find_first_of("[]") != std::string_view::npos) {
      return bad("unexpected '[' in address");
    }
  }
  return HostPortText{std::string(hp.host), std::string(*hp.port)};
}

// Expects an IPv4 or IPv6 address: whatever is not AF_INET6 is read as sockaddr_in. The loop in
// open skips other families before binding, which keeps this true.
std::string addressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4->sin_port));
}

// Frees the getaddrinfo list on every return path of open. The pointers collected in `order` point
// into this list, so it has to outlive them.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

// On success the caller owns the returned descriptor; on failure it has already been closed here.
// The options are set before bind because address reuse and IPV6_V6ONLY are taken into account at
// that point.
Result<int> bindAndListen(const addrinfo* ai, bool dualStack) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return fail("socket: " + errnoText(errno));
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
  if (ai->ai_family == AF_INET6 && dualStack) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // errno is saved first, since close may overwrite it.
    int err = errno;
    ::close(fd);
    return fail("bind: " + errnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen: " + errnoText(err));
  }
  return fd;
}

}  // namespace

Result<ListenAddress> readListenAddress(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  auto hp = splitListenAddress(address);
  if (!hp) return fail(prefix + hp.error().message());

  // getaddrinfo takes 99999 modulo 65536; a number must be a port.
  if (!hp->port.empty() &&
      std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (hp->port.size() > 5 || std::stoi(hp->port) > 65535)) {
    // The length test runs before stoi, so a long run of digits is refused without overflowing an
    // int. 99999 has five digits, passes the length test and fails the range test. A service name
    // such as "http" skips both and is left to getaddrinfo.
    return fail(prefix + "address " + address + ": invalid port");
  }
  return ListenAddress{std::move(hp->host), std::move(hp->port)};
}

Result<std::unique_ptr<Listener>> Listener::open(const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  auto hp = readListenAddress(address);
  if (!hp) return hp.error();

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  const bool anyHost = hp->host.empty();
  AddrInfo found;
  // getaddrinfo cannot take a null host and a null port together, so an address of just ":" asks
  // for port "0".
  const char* port = hp->port.empty() ? "0" : hp->port.c_str();
  if (int rc = ::getaddrinfo(anyHost ? nullptr : hp->host.c_str(), port, &hints, &found.list);
      rc != 0) {
    std::string why = rc == EAI_SYSTEM    ? errnoText(errno)
                      : rc == EAI_SERVICE ? "unknown port"
                                          : ::gai_strerror(rc);
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return fail(prefix + "lookup " + address + ": " + why);
  }

  // All interfaces: one IPv6 socket that also takes IPv4, else IPv4 alone. A name: its
  // first IPv4 address, else its first address.
  std::vector<const addrinfo*> order;
  for (const addrinfo* ai = found.list; ai; ai = ai->ai_next) {
    if (ai->ai_family == (anyHost ? AF_INET6 : AF_INET)) order.push_back(ai);
  }
  for (const addrinfo* ai = found.list; ai; ai = ai->ai_next) {
    if (ai->ai_family != (anyHost ? AF_INET6 : AF_INET)) order.push_back(ai);
  }
  std::string lastError = "no usable address";
  for (const addrinfo* ai : order) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    auto fd = bindAndListen(ai, anyHost);
    if (!fd) {
      // The test below matches the message text, so it depends on the wording errnoText gives for
      // EADDRINUSE. For a named host the first failure ends the loop, and later addresses are not
      // tried.
      lastError = fd.error().message();
      // Only the all-interfaces case falls back, and only when IPv6 is unusable on the
      // host: a port in use is in use for both.
      if (anyHost && ai->ai_family == AF_INET6 &&
          lastError.find("address already in use") == std::string::npos) {
        continue;
      }
      break;
    }
    // Asks the socket for its real address, because with port 0 the system chooses the number
    // during bind.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len);
    int boundPort = bound.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return std::unique_ptr<Listener>(
        new Listener(*fd, boundPort, addressText(reinterpret_cast<sockaddr*>(&bound))));
  }
  return fail(prefix + lastError);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves the descriptor open, so its number cannot be reused while acceptLoop still holds it. On
// Linux a blocked accept4 then fails with EINVAL, which reaches the default branch and ends the
// loop.
void Listener::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Error Listener::acceptLoop(const std::function<void(int fd)>& onConnection) {
  using namespace std::chrono_literals;
  auto backoff = 0ms;
  for (;;) {
    // The listening socket is blocking, so this waits for a connection; SOCK_NONBLOCK applies only
    // to the accepted socket.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff = 0ms;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // Runs on the accepting thread, so a slow callback delays the next accept.
      onConnection(fd);
      continue;
    }
    int err = errno;
    switch (err) {
      // The connection went away before it was accepted, or a signal came: try again.
      case EINTR:
      case EAGAIN:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH: continue;
      // Out of descriptors or memory for now: wait, with a growing pause up to a second.
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // The pauses run 5, 10, 20 and so on up to 640 ms, then 1000 ms, as 1280 is capped. One
        // successful accept resets them to zero.
        backoff = backoff == 0ms ? 5ms : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      default: return Error("accept tcp " + bound_ + ": accept: " + errnoText(err));
    }
  }
}

Error Listener::serve(::grpc::Server& server) {
  // gRPC takes over the descriptor here, so this code does not close it. The server is captured by
  // reference and must outlive the loop.
  return acceptLoop([&server](int fd) { ::grpc::AddInsecureChannelFromFd(&server, fd); });
}

}  // namespace corvane::server
