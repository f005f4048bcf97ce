// The background pass: it runs again and again once started, never after stop() has
// returned, and not at all when stopped before it starts.

#include "common/periodic.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/wait.h"

namespace corvane {
namespace {

using testsupport::eventually;

TEST(Periodic, RunsUntilStoppedAndNotAfter) {
  std::atomic<unsigned> runs{0};
  Periodic periodic(std::chrono::milliseconds(1), [&] { ++runs; });
  EXPECT_EQ(periodic.passes(), 0u);
  periodic.start();
  periodic.start();  // a second start is ignored
  ASSERT_TRUE(eventually([&] { return periodic.passes() >= 3; }));
  periodic.stop();
  const unsigned after = runs.load();
  EXPECT_EQ(periodic.passes(), after);
  periodic.start();  // no restart after stop
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), after);
}

TEST(Periodic, StoppedBeforeStartNeverRuns) {
  std::atomic<unsigned> runs{0};
  {
    Periodic periodic(std::chrono::milliseconds(1), [&] { ++runs; });
    periodic.stop();
    periodic.start();
  }
  EXPECT_EQ(runs.load(), 0u);
}

TEST(Periodic, StopWaitsForThePassInProgress) {
  std::atomic<bool> inPass{false}, finished{false};
  Periodic periodic(std::chrono::milliseconds(1), [&] {
    inPass = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  });
  periodic.start();
  ASSERT_TRUE(eventually([&] { return inPass.load(); }));
  periodic.stop();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace corvane
