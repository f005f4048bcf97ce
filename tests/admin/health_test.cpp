// The gRPC health service fed from readiness, on an in-process server.

#include "admin/health.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "corvane.grpc.pb.h"
#include "support/health_client.h"

namespace corvane::admin {
namespace {

using namespace std::chrono_literals;
using testsupport::healthCheck;

// grpc++ needs a real service beside the health one.
class Plain : public ::service::Corvane::Service {};

struct Server {
  Plain service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }

  explicit Server(bool health) {
    grpc::ServerBuilder builder;
    prepareHealthService(builder, health);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
  }
  ~Server() {
    if (server) server->Shutdown(std::chrono::system_clock::now() + 2s);
  }
};

// Polls until `want` shows (the publisher works on its own thread).
std::string waitFor(const std::string& target, const std::string& service,
                    const std::string& want) {
  std::string got;
  for (int i = 0; i < 500; ++i) {
    got = healthCheck(target, service);
    if (got == want) break;
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

TEST(Health, FollowsReadinessAndStaysDownAfterTheDrain) {
  auto readiness = std::make_shared<Readiness>();
  std::atomic<bool> up{true};
  readiness->add("database", [&]() -> Status {
    if (up) return {};
    return fail("down");
  });
  Server s(true);
  ASSERT_TRUE(s.server);
  HealthPublisher publisher(*s.server, readiness, {{"service.Corvane"}, 20ms});

  EXPECT_EQ(waitFor(s.target(), "", "SERVING"), "SERVING");
  EXPECT_EQ(healthCheck(s.target(), "service.Corvane"), "SERVING");
  EXPECT_EQ(healthCheck(s.target(), "no.such.Service"), "NotFound");

  up = false;
  EXPECT_EQ(waitFor(s.target(), "", "NOT_SERVING"), "NOT_SERVING");
  EXPECT_EQ(waitFor(s.target(), "service.Corvane", "NOT_SERVING"), "NOT_SERVING");

  up = true;
  EXPECT_EQ(waitFor(s.target(), "service.Corvane", "SERVING"), "SERVING");

  publisher.drain();
  EXPECT_EQ(healthCheck(s.target(), ""), "NOT_SERVING");
  EXPECT_EQ(healthCheck(s.target(), "service.Corvane"), "NOT_SERVING");
  // Ready parts do not bring it back.
  EXPECT_FALSE(publisher.publishNow());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(healthCheck(s.target(), ""), "NOT_SERVING");
}

TEST(Health, StartsNotServingUntilTheFirstCheckSaysReady) {
  auto readiness = std::make_shared<Readiness>();
  readiness->add("sealwright", []() -> Status { return fail("rpc error: code = Unavailable"); });
  Server s(true);
  ASSERT_TRUE(s.server);
  HealthPublisher publisher(*s.server, readiness, {{"service.Corvane"}, 1h});
  EXPECT_EQ(healthCheck(s.target(), ""), "NOT_SERVING");
  EXPECT_EQ(healthCheck(s.target(), "service.Corvane"), "NOT_SERVING");
  EXPECT_FALSE(publisher.publishNow());
}

TEST(Health, OffMeansNoHealthServiceEvenAfterAnotherServerTurnedItOn) {
  {
    Server on(true);
    ASSERT_TRUE(on.server);
  }
  Server off(false);
  ASSERT_TRUE(off.server);
  EXPECT_EQ(healthCheck(off.target(), ""), "Unimplemented");
}

}  // namespace
}  // namespace corvane::admin
