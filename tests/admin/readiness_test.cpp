// Readiness over probes: which parts are ready, the report's text, and the drain.

#include "admin/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::admin {
namespace {

// Registers small lambdas as probes on a Readiness, calls check() and compares the returned
// report's flags, parts and text. Fixed outcomes come from a table that drives one parameterized
// test; the other tests write their own probes, which throw, change their answer, wait for each
// other or count calls. Probes that capture locals by reference need those locals to outlive each
// check().
struct ProbeSpec {
  const char* part;
  const char* failure;  // null: ready
};

struct ReadyCase {
  const char* name;
  std::vector<ProbeSpec> probes;
  bool wantReady;
  const char* wantText;
};

class ReadinessCases : public ::testing::TestWithParam<ReadyCase> {};

TEST_P(ReadinessCases, ReportsEachPart) {
  const auto& c = GetParam();
  Readiness r;
  for (const auto& p : c.probes) {
    // Copied so that the lambda holds the pointer itself. It points at a string literal, so it is
    // still valid when check() runs the probe after this loop has ended.
    const char* failure = p.failure;
    r.add(p.part, [failure]() -> Status {
      // The pointer decides, not the text: the "" of EmptyReason still fails, and the report then
      // prints "not ready" as that part's reason.
      if (failure) return fail(failure);
      return {};
    });
  }
  auto report = r.check();
  EXPECT_EQ(report.ready, c.wantReady);
  EXPECT_FALSE(report.draining);
  // Stops on a size mismatch because the loop below indexes parts. Part i must belong to the i-th
  // add(), so the report keeps registration order.
  ASSERT_EQ(report.parts.size(), c.probes.size());
  for (std::size_t i = 0; i < c.probes.size(); ++i) {
    EXPECT_EQ(report.parts[i].part, c.probes[i].part);
    EXPECT_EQ(report.parts[i].ready, c.probes[i].failure == nullptr);
  }
  EXPECT_EQ(report.text(), c.wantText);
}

// The first line of the text is the overall verdict, then comes one line per part. To keep that
// shape, each CR and LF in a reason becomes a space: "line one\nline two\r\n" ends in two spaces.
// With no probes at all the verdict is ready.
INSTANTIATE_TEST_SUITE_P(
    Readiness, ReadinessCases,
    ::testing::Values(
        ReadyCase{"NoProbes", {}, true, "ready\n"},
        ReadyCase{
            "AllReady",
            {{"eth", nullptr}, {"tron", nullptr}, {"database", nullptr}, {"sealwright", nullptr}},
            true,
            "ready\neth: ok\ntron: ok\ndatabase: ok\nsealwright: ok\n"},
        ReadyCase{"NoTronNode",
                  {{"eth", nullptr}, {"tron", "no current node"}, {"database", nullptr}},
                  false,
                  "not ready\neth: ok\ntron: no current node\ndatabase: ok\n"},
        ReadyCase{"EverythingDown",
                  {{"eth", "no current node"},
                   {"database", "Can't connect to server on '127.0.0.1' (111)"},
                   {"sealwright", "rpc error: code = Unavailable desc = connection refused"}},
                  false,
                  "not ready\neth: no current node\ndatabase: Can't connect to server on "
                  "'127.0.0.1' (111)\nsealwright: rpc error: code = Unavailable desc = "
                  "connection refused\n"},
        ReadyCase{"EmptyReason", {{"database", ""}}, false, "not ready\ndatabase: not ready\n"},
        ReadyCase{"MultiLineReason",
                  {{"sealwright", "line one\nline two\r\n"}},
                  false,
                  "not ready\nsealwright: line one line two  \n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The exception must not leave check(): its what() text becomes the reason, and the probe
// registered after it still reports its own result.
TEST(Readiness, AThrowingProbeIsNotReady) {
  Readiness r;
  r.add("database", []() -> Status { throw std::runtime_error("driver exploded"); });
  r.add("eth", [] { return Status(); });
  auto report = r.check();
  EXPECT_FALSE(report.ready);
  EXPECT_FALSE(report.parts[0].ready);
  EXPECT_EQ(report.parts[0].reason, "driver exploded");
  EXPECT_TRUE(report.parts[1].ready);
}

TEST(Readiness, DrainingIsNeverReady) {
  Readiness r;
  r.add("eth", [] { return Status(); });
  ASSERT_TRUE(r.check().ready);
  // Draining overrides the verdict only. The eth part is still probed and stays ok, and the text
  // gains a closing shutdown line that explains the "not ready".
  r.setDraining();
  auto report = r.check();
  EXPECT_TRUE(report.draining);
  EXPECT_FALSE(report.ready);
  EXPECT_TRUE(report.parts[0].ready);
  EXPECT_EQ(report.text(), "not ready\neth: ok\nshutdown: draining\n");
}

// The probe reads the flag when it is called, so an answer kept from an earlier check() would fail
// the second or third step.
TEST(Readiness, FollowsWhatTheProbesSeeAtEachCheck) {
  std::atomic<bool> up{true};
  Readiness r;
  r.add("database", [&]() -> Status {
    if (up) return {};
    return fail("server has gone away");
  });
  EXPECT_TRUE(r.check().ready);
  up = false;
  auto down = r.check();
  EXPECT_FALSE(down.ready);
  EXPECT_EQ(down.parts[0].reason, "server has gone away");
  up = true;
  EXPECT_TRUE(r.check().ready);
}

// Probes run side by side: two probes that each wait for the other can only both finish
// when neither waits behind the other.
TEST(Readiness, ProbesRunSideBySide) {
  std::atomic<int> arrived{0};
  auto meet = [&]() -> Status {
    ++arrived;
    // The wait is bounded at 5000 sleeps of at least 1 ms, so probes run one after the other fail
    // instead of hanging: the first would see arrived at 1 throughout and return "ran alone".
    for (int i = 0; i < 5000 && arrived < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (arrived < 2) return fail("ran alone");
    return {};
  };
  Readiness r;
  r.add("a", meet);
  r.add("b", meet);
  auto report = r.check();
  EXPECT_TRUE(report.ready) << report.text();
}

// Eight threads make ten checks each, so both totals must be 80. A lower calls count would mean
// that overlapping checks shared a probe result.
TEST(Readiness, ManyCheckersAtOnce) {
  std::atomic<int> calls{0};
  Readiness r;
  r.add("eth", [&] {
    ++calls;
    return Status();
  });
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) ready += r.check().ready ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ready, 80);
  EXPECT_EQ(calls, 80);
}

}  // namespace
}  // namespace corvane::admin
