/*
 * Drives Listener over real loopback sockets, from the parsing of address text through binding to
 * the accept loop and its end. Tests that need the loop run it on a second thread with std::async
 * and act as the client on the test thread. They then call shutdown() before taking the loop's
 * Error from the future, since get() waits until the loop has returned. Binding to port 0 and
 * reading port() back keeps the tests independent of any fixed free port.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "server/service.h"
#include "support/unavailable_backend.h"

namespace corvane::server {
namespace {

TEST(Listener, MalformedAddresses) {
  // The expected text quotes the address twice, once after "listen tcp" and once after "address"
  // or "lookup", so an empty address leaves two bare gaps. 65536 is one above the largest 16-bit
  // port.
  struct Case {
    std::string address, error;
  } cases[] = {
      {"", "listen tcp : address : missing port in address"},
      {"6667", "listen tcp 6667: address 6667: missing port in address"},
      {"a:b:1", "listen tcp a:b:1: address a:b:1: too many colons in address"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp [::1:80: address [::1:80: missing ']' in address"},
      {"[::1]", "listen tcp [::1]: address [::1]: missing port in address"},
      {"[::1]80", "listen tcp [::1]80: address [::1]80: missing port in address"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:nosuchservice",
       "listen tcp 127.0.0.1:nosuchservice: lookup "
       "127.0.0.1:nosuchservice: unknown port"},
  };
  for (const auto& c : cases) {
    auto l = Listener::open(c.address);
    ASSERT_FALSE(l.has_value()) << c.address;
    EXPECT_EQ(l.error().message(), c.error);
  }
}

TEST(Listener, PortZeroAndAddressInUse) {
  auto first = Listener::open("127.0.0.1:0");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  int port = (*first)->port();
  ASSERT_GT(port, 0);
  EXPECT_EQ((*first)->boundAddress(), "127.0.0.1:" + std::to_string(port));

  // The first listener stays open through both rounds. The form without a host also collides,
  // because the port is already held on 127.0.0.1.
  for (const std::string& again :
       {"127.0.0.1:" + std::to_string(port), ":" + std::to_string(port)}) {
    auto second = Listener::open(again);
    ASSERT_FALSE(second.has_value()) << again;
    EXPECT_EQ(second.error().message(), "listen tcp " + again + ": bind: address already in use");
  }
}

TEST(Listener, AllInterfacesAndIpv6Literal) {
  auto any = Listener::open(":0");
  ASSERT_TRUE(any.has_value()) << any.error().message();
  EXPECT_GT((*any)->port(), 0);
  auto v6 = Listener::open("[::1]:0");
  if (v6.has_value()) {  // hosts without IPv6 loopback fail to bind, which is correct there
    EXPECT_EQ((*v6)->boundAddress(), "[::1]:" + std::to_string((*v6)->port()));
  }
}

TEST(Listener, AcceptLoopHandsOverConnectionsAndEndsWithTheAcceptError) {
  auto l = Listener::open("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  Listener& listener = **l;
  std::promise<int> accepted;
  auto loop = std::async(std::launch::async, [&] {
    // A promise accepts one value and throws on a second set_value, so later connections are only
    // closed.
    bool first = true;
    return listener.acceptLoop([&](int fd) {
      if (first) {
        first = false;
        // The flags are read before close(), while the descriptor still refers to the accepted
        // socket.
        accepted.set_value(::fcntl(fd, F_GETFL));
      }
      ::close(fd);
    });
  });

  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(listener.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Blocks until the loop thread has handled the connection, so shutdown() below cannot overtake
  // the accept.
  int flags = accepted.get_future().get();
  EXPECT_TRUE(flags & O_NONBLOCK) << "gRPC needs non-blocking sockets";
  ::close(c);

  listener.shutdown();
  Error err = loop.get();
  // rfind with position 0 matches only at the start, which leaves the system's error text after
  // the prefix open.
  EXPECT_EQ(err.message().rfind("accept tcp " + listener.boundAddress() + ": accept: ", 0), 0u)
      << err.message();
}

// Counts entries under /proc/self/fd. The iterator's own descriptor is in every count, so it
// cancels out when two counts are compared.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Listener, ServesGrpcOnAcceptedConnectionsAndReleasesThem) {
  auto l = Listener::open("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  Listener& listener = **l;
  Corvane impl(testsupport::unavailableBackend());
  ::grpc::ServerBuilder builder;
  // Declared before the server and so destroyed after it: a gRPC server needs its registered
  // services to outlive it.
  auto registered = registerCorvane(builder, &impl);
  auto server = builder.BuildAndStart();  // no listening port of its own
  ASSERT_NE(server, nullptr);
  auto loop = std::async(std::launch::async, [&] { return listener.serve(*server); });

  // Baseline before the first client. The slack of 4 absorbs descriptors gRPC may keep for itself,
  // while 20 unreleased connections would still exceed it.
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 20; ++i) {
    // A channel of its own each time: a new connection, closed when the channel goes.
    ::grpc::ChannelArguments args;
    // Without a local pool, channels with the same target and arguments can share one subchannel,
    // and the loop would not open 20 connections.
    args.SetInt("grpc.use_local_subchannel_pool", 1);
    auto channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(listener.port()),
                                               ::grpc::InsecureChannelCredentials(), args);
    auto stub = ::service::Corvane::NewStub(channel);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ::service::TransferRequest req;
    req.set_network("eth");
    ::service::TransferResponse resp;
    auto st = stub->Transfer(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // The network passes but the coin is empty, so this code shows that the request reached the
    // service's checks.
    EXPECT_EQ(resp.code(), "1102");
  }
  // Closed connections give their descriptors back (bounded wait: closing is asynchronous).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (openDescriptors() > before + 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Checked again because the wait also ends when its deadline passes.
  EXPECT_LE(openDescriptors(), before + 4);

  listener.shutdown();
  Error err = loop.get();
  EXPECT_NE(err.message().find("accept"), std::string::npos);
  server->Shutdown();
}

}  // namespace
}  // namespace corvane::server
