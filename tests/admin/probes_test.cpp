// The gRPC reachability probe against a server that stops and starts again on its port.

#include "admin/probes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvane.grpc.pb.h"
#include "support/restartable_server.h"

namespace corvane::admin {
namespace {

using namespace std::chrono_literals;

TEST(Probes, GrpcReachableFollowsTheServer) {
  testsupport::RestartableServer server("peer");
  ASSERT_TRUE(server.start("127.0.0.1:0", std::make_unique<::service::Corvane::Service>()));
  const std::string target = server.address();
  auto probe = grpcReachable(target, 2000ms);
  EXPECT_TRUE(probe());
  EXPECT_TRUE(probe());

  server.stop();
  // The client sees the closed connection a moment after the server has gone; until then
  // its channel still reads as connected.
  // On a loaded machine that moment can last seconds: the bound is generous, the usual
  // wait a few tens of milliseconds.
  Status down = probe();
  const auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (down && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(50ms);
    down = probe();
  }
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message().find("no connection to " + target), std::string::npos)
      << down.error().message();

  ASSERT_TRUE(server.start(target, std::make_unique<::service::Corvane::Service>()));
  Status back = fail("not yet");
  const auto backBy = std::chrono::steady_clock::now() + 30s;
  while (!back && std::chrono::steady_clock::now() < backBy) back = probe();
  EXPECT_TRUE(back) << back.error().message();
}

TEST(Probes, GrpcReachableNobodyThere) {
  // A port nobody listens on: bind one and let it go.
  testsupport::RestartableServer server("peer");
  ASSERT_TRUE(server.start("127.0.0.1:0", std::make_unique<::service::Corvane::Service>()));
  const std::string target = server.address();
  server.stop();
  auto probe = grpcReachable(target, 300ms);
  auto st = probe();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(target), std::string::npos);
}

}  // namespace
}  // namespace corvane::admin
