// A Context made from an incoming gRPC call: it reports the far caller's cancellation
// (also through a child with a timeout of its own), keeps reporting it, and a call that
// is not cancelled is not reported as such however often it is asked.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/context.h"
#include "support/fake_sealwright.h"
#include "support/wait.h"
#include "transfer/sealwright.h"

namespace corvane {
namespace {

using testsupport::FakeSealwright;

::service::GetIndexRequest indexReq() {
  ::service::GetIndexRequest r;
  r.set_network("eth");
  r.set_address("x");
  return r;
}

struct Seen {
  std::atomic<int> askedBeforeCancel{0};
  std::atomic<bool> falseBeforeCancel{true};
  std::atomic<bool> parentCancelled{false};
  std::atomic<bool> childCancelled{false};
  std::atomic<bool> stillCancelled{false};
  std::atomic<bool> handled{false};
};

TEST(ContextFromServer, SeesTheFarCallersCancellationThroughChildrenAndKeepsIt) {
  FakeSealwright server;
  ASSERT_TRUE(server.start().has_value());
  std::atomic<bool> started{false};
  Seen seen;
  server.onGetIndex([&](grpc::ServerContext* sc, const ::service::GetIndexRequest&,
                        ::service::KeyResponse*) {
    const Context ctx = Context::fromServer(sc);
    const Context child = Context::withTimeout(ctx, std::chrono::minutes(5));
    // Asked far more often than gRPC itself is asked: never a false "cancelled".
    for (int i = 0; i < 2000; ++i) {
      if (ctx.cancelled() || child.cancelled()) seen.falseBeforeCancel = false;
      ++seen.askedBeforeCancel;
    }
    started = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!child.cancelled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    seen.childCancelled = child.cancelled();
    seen.parentCancelled = ctx.cancelled();
    seen.stillCancelled = child.cancelled() && ctx.done() && child.doneText() == "context canceled";
    seen.handled = true;
    return grpc::Status::OK;
  });

  auto client = transfer::newSealwrightClient(server.address());
  ASSERT_TRUE(client.has_value());
  auto callerCtx = Context::withTimeout(Context::background(), std::chrono::minutes(5));
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && !started; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    callerCtx.cancel();
  });
  auto r = (*client)->GetIndex(callerCtx, indexReq());
  canceller.join();
  EXPECT_FALSE(r.has_value());
  // The handler waits up to 20 s for the cancellation: longer than eventually() polls.
  for (int i = 0; i < 2000 && !seen.handled; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(seen.handled);
  EXPECT_EQ(seen.askedBeforeCancel, 2000);
  EXPECT_TRUE(seen.falseBeforeCancel);
  EXPECT_TRUE(seen.childCancelled);
  EXPECT_TRUE(seen.parentCancelled);
  EXPECT_TRUE(seen.stillCancelled);
  server.stop();
}

// The incoming call's deadline passing is "expired", never "cancelled".
TEST(ContextFromServer, APassedDeadlineIsExpiryNotCancellation) {
  FakeSealwright server;
  ASSERT_TRUE(server.start().has_value());
  std::atomic<bool> handled{false};
  std::atomic<bool> cancelled{true};
  std::atomic<bool> expired{false};
  std::string text;
  server.onGetIndex(
      [&](grpc::ServerContext* sc, const ::service::GetIndexRequest&, ::service::KeyResponse*) {
        const Context ctx = Context::fromServer(sc);
        while (!ctx.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Past the deadline gRPC itself counts the call as cancelled.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancelled = ctx.cancelled();
        expired = ctx.expired();
        text = ctx.doneText();
        handled = true;
        return grpc::Status::OK;
      });
  auto client = transfer::newSealwrightClient(server.address());
  ASSERT_TRUE(client.has_value());
  auto r = (*client)->GetIndex(
      Context::withTimeout(Context::background(), std::chrono::milliseconds(200)), indexReq());
  EXPECT_FALSE(r.has_value());
  ASSERT_TRUE(testsupport::eventually([&] { return handled.load(); }));
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(expired);
  EXPECT_EQ(text, "context deadline exceeded");
  server.stop();
}

}  // namespace
}  // namespace corvane
