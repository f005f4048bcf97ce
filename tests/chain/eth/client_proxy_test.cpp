// WebSocket traffic goes through the proxy the environment names, with HTTP CONNECT.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "chain/eth/client.h"
#include "support/fake_eth_node.h"

namespace corvane::eth {
namespace {

using testsupport::FakeEthNode;

// A CONNECT proxy that sends every tunnel to 127.0.0.1 (so the node's host name need not
// resolve: only the proxy may have looked it up), or refuses with `refuse`.
class ConnectProxy {
 public:
  explicit ConnectProxy(int refuse = 0) : refuse_(refuse) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectProxy() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(port_);
  }
  std::string head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  void run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
      if (stopping_) return;
    }
  }
  void serve(int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head += ch;
    {
      std::lock_guard lock(mu_);
      head_ = head;
    }
    if (refuse_) {
      std::string r =
          "HTTP/1.1 " + std::to_string(refuse_) + " Forbidden\r\nContent-Length: 0\r\n\r\n";
      ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
      return;
    }
    auto sp = head.find(' '), colon = head.rfind(':', head.find(' ', sp + 1));
    int port = std::atoi(head.c_str() + colon + 1);
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(up);
      return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[4096];
    while (!stopping_) {
      if (::poll(fds, 2, 50) < 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
        if (n <= 0 || ::send(fds[1 - i].fd, buf, n, MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(up);
  }

  int refuse_;
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string head_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* n : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"}) {
      unsetenv(n);
    }
  }
};

TEST_F(ProxyTest, WebSocketTunnelsThroughTheProxy) {
  FakeEthNode node(FakeEthNode::Kind::Ws);
  node.setHeight(21);
  ConnectProxy proxy;
  setenv("http_proxy", proxy.url("user:pw@").c_str(), 1);
  std::string address = "ws://eth-node.invalid:" + std::to_string(node.port()) + "/";
  auto c = dialEthClient(address);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto h = (*c)->blockNumber(Context::withTimeout(Context::background(), std::chrono::seconds(5)));
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(*h, 21u);
  std::string head = proxy.head();
  std::string target = "eth-node.invalid:" + std::to_string(node.port());
  EXPECT_EQ(head.rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos) << head;
  (*c)->close();
}

TEST_F(ProxyTest, NoProxyHostsAreReachedDirectly) {
  FakeEthNode node(FakeEthNode::Kind::Ws);
  ConnectProxy proxy;
  setenv("http_proxy", proxy.url().c_str(), 1);
  setenv("no_proxy", "127.0.0.1", 1);
  auto c = dialEthClient(node.address());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(proxy.head(), "");
  (*c)->close();
}

TEST_F(ProxyTest, ARefusingProxyFailsTheDial) {
  FakeEthNode node(FakeEthNode::Kind::Ws);
  ConnectProxy proxy(403);
  setenv("http_proxy", proxy.url().c_str(), 1);
  auto c = dialEthClient(node.address());
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message().find("proxy answered 403"), std::string::npos)
      << c.error().message();
}

TEST_F(ProxyTest, OnlyHttpProxiesForWebSocket) {
  setenv("http_proxy", "socks5://127.0.0.1:1080", 1);
  auto c = dialEthClient("ws://127.0.0.1:1");
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message().find("only http:// proxies"), std::string::npos)
      << c.error().message();
}

}  // namespace
}  // namespace corvane::eth
