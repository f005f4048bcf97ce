/*
 * Checks the logger by writing through the shared loggers and reading back what a Capture
 * collected while it was alive. The layout tests split a captured line at its tabs and compare the
 * columns, while the path test calls the path helpers directly and logs nothing. Log levels are
 * process-wide state here, so a test that raises them has to put them back. The last test runs
 * captures against concurrent writers and relies on counts, not timing, to know that entries must
 * have arrived.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

namespace corvane::log {
namespace {

// Keeps empty columns: n tabs give n + 1 parts, so "a\t\tb" becomes "a", "", "b", and an empty
// line gives one empty part.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    parts.push_back(line.substr(start, tab - start));
  }
  parts.push_back(line.substr(start));
  return parts;
}

TEST(Log, LineLayoutWithFieldsInOrder) {
  Capture capture;
  // Must stay directly above the logging call, since the expected position is this line plus one.
  int line = __LINE__ + 1;
  info(serverLog(), "send transaction to chain", {{"id", "a"}, {"network", "eth"}, {"n", 3}});
  auto entries = capture.withMessage("send transaction to chain");
  ASSERT_EQ(entries.size(), 1u);
  auto parts = splitTabs(entries[0].line);
  ASSERT_EQ(parts.size(), 6u) << entries[0].line;
  EXPECT_TRUE(std::regex_match(parts[0],
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
      << parts[0];
  EXPECT_EQ(parts[1], "INFO");
  EXPECT_EQ(parts[2], "server");
  EXPECT_EQ(parts[3], "log/log_test.cpp:" + std::to_string(line));
  EXPECT_EQ(parts[4], "send transaction to chain");
  EXPECT_EQ(parts[5], R"({"id":"a","network":"eth","n":3})");
}

TEST(Log, NoFieldsMeansNoTrailingObjectAndLevelsFilter) {
  Capture capture;
  warn(mainLog(), "plain");
  setAllLevels(Level::Error);
  info(mainLog(), "hidden");
  error(mainLog(), "shown");
  // Restored before the first ASSERT, which would leave the test early and keep info messages off
  // for the tests that follow.
  setAllLevels(Level::Info);
  auto all = capture.entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].level, "WARN");
  EXPECT_EQ(all[0].logger, "main");
  // Five columns instead of six: without fields the line ends at the message, with no tab after
  // it.
  EXPECT_EQ(splitTabs(all[0].line).size(), 5u);
  EXPECT_EQ(all[1].message, "shown");
  EXPECT_EQ(all[1].level, "ERROR");
}

TEST(Log, PositionsAreRelativeToTheProjectRoot) {
  // The tree this test was built from is the root the library knows.
  EXPECT_TRUE(compiledPath(__FILE__).starts_with(std::string(projectRoot()) + "/"))
      << __FILE__ << " vs " << projectRoot();
  EXPECT_EQ(shortPath(__FILE__), "log/log_test.cpp");

  // A leading src, tools or tests folder is dropped once, any other top folder stays, and a file
  // outside the root is cut to its base name. "/w/corvane-old/src/a.cpp" begins with "/w/corvane"
  // but continues with "-" and not "/", so it counts as outside.
  struct Case {
    const char* name;
    const char* file;
    const char* root;
    const char* out;
  } cases[] = {
      {"below src", "/home/a/corvane/src/service/node.cpp", "/home/a/corvane", "service/node.cpp"},
      {"below tools", "/home/a/corvane/tools/devsigner/signer.cpp", "/home/a/corvane",
       "devsigner/signer.cpp"},
      {"below tests", "/home/a/corvane/tests/log/log_test.cpp", "/home/a/corvane",
       "log/log_test.cpp"},
      // A checkout whose own path holds the names of the project's folders.
      {"root under a src folder", "/home/a/src/corvane/tests/log/log_test.cpp",
       "/home/a/src/corvane", "log/log_test.cpp"},
      {"root under src and tests", "/src/tests/corvane/src/log/log.cpp", "/src/tests/corvane",
       "log/log.cpp"},
      {"src deeper in the tree", "/w/corvane/src/chain/src/x.cpp", "/w/corvane", "chain/src/x.cpp"},
      {"other top folder", "/w/corvane/fuzz/conf_decode_fuzz.cpp", "/w/corvane",
       "fuzz/conf_decode_fuzz.cpp"},
      {"root given with a slash", "/w/corvane/src/log/log.cpp", "/w/corvane/", "log/log.cpp"},
      {"outside the root", "/w/build/proto/corvane.pb.cc", "/w/corvane", "corvane.pb.cc"},
      {"a sibling sharing the prefix", "/w/corvane-old/src/a.cpp", "/w/corvane", "a.cpp"},
      {"relative name", "a.cpp", "/w/corvane", "a.cpp"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortPath(c.file, c.root), c.out) << c.name;
}

TEST(Log, CapturesComeAndGoWhileOtherThreadsLog) {
  // Captures join and leave while writers log without pause: every capture sees only
  // whole entries, the ones written while it was alive, and none after it has gone.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      while (!stop) {
        info(serverLog(), "busy writer", {{"t", t}});
        // Counted only after the call has returned, so the counter never runs ahead of the
        // messages logged.
        ++written;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    auto capture = std::make_unique<Capture>();
    // Read after the capture exists. Each of the 4 writers can have at most one message logged
    // earlier but not yet counted, so of the next 20 counts at least 16 belong to messages this
    // capture saw.
    const int before = written.load();
    while (written.load() < before + 20) std::this_thread::yield();
    auto seen = capture->withMessage("busy writer");
    capture.reset();
    EXPECT_FALSE(seen.empty()) << round;
    for (const auto& e : seen) {
      ASSERT_TRUE(e.fields.contains("t")) << e.line;
      EXPECT_EQ(e.logger, "server");
    }
  }
  Capture last;
  stop = true;
  for (auto& w : writers) w.join();
  // Taken after the joins, when no writer can add an entry, so the later comparison is exact.
  const auto atEnd = last.withMessage("busy writer").size();
  info(serverLog(), "after the writers");
  EXPECT_EQ(last.withMessage("busy writer").size(), atEnd);
  EXPECT_EQ(last.withMessage("after the writers").size(), 1u);
}

}  // namespace
}  // namespace corvane::log
