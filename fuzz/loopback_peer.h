#pragma once
// A peer on loopback for the targets that feed a client what a node sends over a real
// socket: it accepts one connection at a time, reads the client's request head (and its
// body, as Content-Length gives it), then hands the connection to the current input's
// `answer`, and closes it. The client's own reading of the bytes is what is fuzzed.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::fuzz {

class LoopbackPeer {
 public:
  // Given the request as read and the socket, writes the answer. It may be called after
  // the input that set it has ended (a client that gave up before the peer got to its
  // connection), so it owns what it writes.
  using Answer = std::function<void(const std::string& request, int fd)>;

  LoopbackPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // Lives as long as the process, as the fuzzer's inputs do.
    std::thread([this] { serve(); }).detach();
  }

  int port() const { return port_; }
  void setAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

  // Waits (at most a second) for the client to send something and reads it.
  static void readSome(int fd) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) (void)::recv(fd, buf, sizeof buf, 0);
  }

  static void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  // The request head and as much body as its Content-Length names (at most 1 MiB), or
  // what came before the client stopped sending for a second.
  static std::string readRequest(int fd) {
    std::string in;
    std::size_t want = std::string::npos;
    char buf[4096];
    while (in.size() < (1u << 20)) {
      if (want == std::string::npos) {
        if (auto end = in.find("\r\n\r\n"); end != std::string::npos) {
          std::size_t body = 0;
          std::string head = in.substr(0, end);
          for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (auto cl = head.find("content-length:"); cl != std::string::npos) {
            body = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
          }
          want = end + 4 + body;
        }
      }
      if (want != std::string::npos && in.size() >= want) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in;
  }

  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const std::string request = readRequest(c);
      Answer a;
      {
        std::lock_guard lock(mu_);
        a = answer_;
      }
      if (a) a(request, c);
      ::shutdown(c, SHUT_WR);
      // Whatever the client has sent meanwhile is read, so that closing does not reset the
      // connection before the client has read the answer.
      char buf[4096];
      for (;;) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || ::recv(c, buf, sizeof buf, 0) <= 0) break;
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  Answer answer_;
};

}  // namespace corvane::fuzz
