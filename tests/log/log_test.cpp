#include "log/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace corvane::log {
namespace {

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
  setAllLevels(Level::Info);
  auto all = capture.entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].level, "WARN");
  EXPECT_EQ(all[0].logger, "main");
  EXPECT_EQ(splitTabs(all[0].line).size(), 5u);
  EXPECT_EQ(all[1].message, "shown");
  EXPECT_EQ(all[1].level, "ERROR");
}

}  // namespace
}  // namespace corvane::log
