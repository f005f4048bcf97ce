// The Prometheus metrics: what the transfer path and the node set report shows in the
// text exposition with the right families, labels and counts.

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin/prometheus_metrics.h"
#include "support/prom_text.h"

namespace corvane::admin {
namespace {

using testsupport::parsePromText;
using testsupport::PromText;

PromText scrape(const PrometheusMetrics& m) {
  auto parsed = parsePromText(m.text());
  if (!parsed) ADD_FAILURE() << parsed.error().message() << "\n" << m.text();
  return parsed ? *parsed : PromText{};
}

TEST(Metrics, TransfersCountByNetworkCoinAndCode) {
  PrometheusMetrics m;
  struct Call {
    const char* network;
    const char* coin;
    const char* code;
  };
  const std::vector<Call> calls = {{"eth", "eth", "200"},    {"eth", "eth", "200"},
                                   {"eth", "usdt", "1100"},  {"tron", "trx", "200"},
                                   {"tron", "usdc", "1008"}, {"tron", "trx", "200"}};
  for (const auto& c : calls) {
    TransferTimer t(m);
    t.finish(c.network, c.coin, c.code);
  }
  auto text = scrape(m);
  EXPECT_EQ(text.types["corvane_transfers_total"], "counter");
  EXPECT_EQ(text.types["corvane_transfer_duration_seconds"], "histogram");
  EXPECT_EQ(
      text.value("corvane_transfers_total", {{"network", "eth"}, {"coin", "eth"}, {"code", "200"}}),
      2);
  EXPECT_EQ(text.value("corvane_transfers_total",
                       {{"network", "eth"}, {"coin", "usdt"}, {"code", "1100"}}),
            1);
  EXPECT_EQ(text.value("corvane_transfers_total",
                       {{"network", "tron"}, {"coin", "trx"}, {"code", "200"}}),
            2);
  EXPECT_EQ(text.value("corvane_transfers_total",
                       {{"network", "tron"}, {"coin", "usdc"}, {"code", "1008"}}),
            1);
  EXPECT_EQ(text.sum("corvane_transfers_total"), calls.size());
  EXPECT_EQ(
      text.value("corvane_transfer_duration_seconds_count", {{"network", "eth"}, {"coin", "eth"}}),
      2);
  EXPECT_EQ(
      text.value("corvane_transfer_duration_seconds_count", {{"network", "tron"}, {"coin", "trx"}}),
      2);
  // Every observation lands in the +Inf bucket.
  EXPECT_EQ(text.value("corvane_transfer_duration_seconds_bucket",
                       {{"network", "tron"}, {"coin", "usdc"}, {"le", "+Inf"}}),
            1);
  EXPECT_EQ(text.value("corvane_transfers_in_flight"), 0);
}

TEST(Metrics, InFlightFollowsOpenCallsAndAnUnwoundCallLeavesIt) {
  PrometheusMetrics m;
  {
    TransferTimer a(m);
    TransferTimer b(m);
    EXPECT_EQ(scrape(m).value("corvane_transfers_in_flight"), 2);
    a.finish("eth", "eth", "200");
    EXPECT_EQ(scrape(m).value("corvane_transfers_in_flight"), 1);
    // b is destroyed without an answer.
  }
  auto text = scrape(m);
  EXPECT_EQ(text.value("corvane_transfers_in_flight"), 0);
  EXPECT_EQ(text.sum("corvane_transfers_total"), 1);
}

TEST(Metrics, StagesAreHistogramsPerNetworkAndStage) {
  PrometheusMetrics m;
  const std::vector<Stage> stages = {Stage::SenderCheck, Stage::Build,        Stage::Sign,
                                     Stage::Submit,      Stage::LedgerInsert, Stage::JournalWrite};
  for (auto s : stages) {
    StageTimer t(m, "eth", s);
  }
  {
    StageTimer t(m, "tron", Stage::Sign);
    t.finish();
    t.finish();  // a second finish reports nothing
  }
  m.stageFinished("tron", Stage::Submit, 0.3);
  auto text = scrape(m);
  EXPECT_EQ(text.types["corvane_transfer_stage_duration_seconds"], "histogram");
  for (auto s : stages) {
    EXPECT_EQ(text.value("corvane_transfer_stage_duration_seconds_count",
                         {{"network", "eth"}, {"stage", std::string(stageName(s))}}),
              1)
        << stageName(s);
  }
  EXPECT_EQ(text.value("corvane_transfer_stage_duration_seconds_count",
                       {{"network", "tron"}, {"stage", "sign"}}),
            1);
  EXPECT_DOUBLE_EQ(*text.value("corvane_transfer_stage_duration_seconds_sum",
                               {{"network", "tron"}, {"stage", "submit"}}),
                   0.3);
  EXPECT_EQ(text.value("corvane_transfer_stage_duration_seconds_bucket",
                       {{"network", "tron"}, {"stage", "submit"}, {"le", "0.25"}}),
            0);
  EXPECT_EQ(text.value("corvane_transfer_stage_duration_seconds_bucket",
                       {{"network", "tron"}, {"stage", "submit"}, {"le", "0.5"}}),
            1);
}

struct LabelCase {
  const char* name;
  const char* network;
  const char* coin;
  const char* code;
  const char* wantNetwork;
  const char* wantCoin;
  const char* wantCode;
};

class LabelBounds : public ::testing::TestWithParam<LabelCase> {};

// A caller's text never becomes a label value of its own: only the known texts do.
TEST_P(LabelBounds, UnknownTextsBecomeOther) {
  const auto& c = GetParam();
  PrometheusMetrics m;
  TransferTimer t(m);
  t.finish(c.network, c.coin, c.code);
  auto text = scrape(m);
  auto samples = text.all("corvane_transfers_total");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].labels.at("network"), c.wantNetwork);
  EXPECT_EQ(samples[0].labels.at("coin"), c.wantCoin);
  EXPECT_EQ(samples[0].labels.at("code"), c.wantCode);
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, LabelBounds,
    ::testing::Values(LabelCase{"Known", "eth", "usdc", "1102", "eth", "usdc", "1102"},
                      LabelCase{"UpperCaseNetwork", "ETH", "eth", "1008", "other", "eth", "1008"},
                      LabelCase{"UnknownCoin", "tron", "btc", "1008", "tron", "other", "1008"},
                      LabelCase{"EmptyTexts", "", "", "", "other", "other", "other"},
                      LabelCase{"CodeWithLetters", "eth", "eth", "20x", "eth", "eth", "other"},
                      LabelCase{"LongCode", "eth", "eth", "123456789", "eth", "eth", "other"},
                      LabelCase{"SealwrightCode", "tron", "usdt", "40001", "tron", "usdt", "40001"},
                      LabelCase{"QuoteInNetwork", "e\"th", "eth", "200", "other", "eth", "200"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Metrics, NodeInUseHasOneSeriesPerChainAndNoSecrets) {
  PrometheusMetrics m;
  m.nodeInUse("eth", "http://user:***@127.0.0.1:8545", 100);
  m.nodeInUse("tron", "127.0.0.1:50051", 7);
  auto text = scrape(m);
  EXPECT_EQ(text.value("corvane_node_height", {{"chain", "eth"}}), 100);
  EXPECT_EQ(text.value("corvane_node_height", {{"chain", "tron"}}), 7);
  EXPECT_EQ(text.value("corvane_node_in_use",
                       {{"chain", "eth"}, {"node", "http://user:***@127.0.0.1:8545"}}),
            1);

  // Height moves on: still one series.
  m.nodeInUse("eth", "http://user:***@127.0.0.1:8545", 101);
  // The monitor switches the TRON node: the old label goes.
  m.nodeInUse("tron", "127.0.0.1:50052", 9);
  m.nodeSwitched("tron");
  text = scrape(m);
  EXPECT_EQ(text.value("corvane_node_height", {{"chain", "eth"}}), 101);
  EXPECT_EQ(text.all("corvane_node_in_use", {{"chain", "eth"}}).size(), 1u);
  auto tron = text.all("corvane_node_in_use", {{"chain", "tron"}});
  ASSERT_EQ(tron.size(), 1u);
  EXPECT_EQ(tron[0].labels.at("node"), "127.0.0.1:50052");
  EXPECT_EQ(text.value("corvane_node_switches_total", {{"chain", "tron"}}), 1);
  EXPECT_EQ(text.value("corvane_node_switches_total", {{"chain", "eth"}}), 0);

  // No current node: height 0 and no node label.
  m.nodeInUse("eth", "", 101);
  m.nodeSelectionFailed("eth");
  text = scrape(m);
  EXPECT_EQ(text.value("corvane_node_height", {{"chain", "eth"}}), 0);
  EXPECT_TRUE(text.all("corvane_node_in_use", {{"chain", "eth"}}).empty());
  EXPECT_EQ(text.value("corvane_node_selection_failures_total", {{"chain", "eth"}}), 1);
  EXPECT_EQ(text.value("corvane_node_selection_failures_total", {{"chain", "tron"}}), 0);
}

TEST(Metrics, WriteFailuresCount) {
  PrometheusMetrics m;
  auto text = scrape(m);
  EXPECT_EQ(text.value("corvane_ledger_write_failures_total"), 0);
  EXPECT_EQ(text.value("corvane_journal_write_failures_total"), 0);
  m.ledgerWriteFailed();
  m.ledgerWriteFailed();
  m.journalWriteFailed();
  text = scrape(m);
  EXPECT_EQ(text.value("corvane_ledger_write_failures_total"), 2);
  EXPECT_EQ(text.value("corvane_journal_write_failures_total"), 1);
}

TEST(Metrics, JournalFamiliesOnlyWithASourceThatAnswers) {
  PrometheusMetrics m;
  EXPECT_TRUE(scrape(m).all("corvane_journal_transfers").empty());

  m.setJournalSource([] {
    return std::optional<JournalSnapshot>(
        JournalSnapshot{{{"submitted", 3}, {"recorded", 10}}, 42.5});
  });
  auto text = scrape(m);
  EXPECT_EQ(text.types["corvane_journal_transfers"], "gauge");
  EXPECT_EQ(text.value("corvane_journal_transfers", {{"state", "submitted"}}), 3);
  EXPECT_EQ(text.value("corvane_journal_transfers", {{"state", "recorded"}}), 10);
  EXPECT_EQ(text.value("corvane_journal_oldest_unfinished_age_seconds"), 42.5);

  m.setJournalSource([] { return std::optional<JournalSnapshot>(JournalSnapshot{{}, {}}); });
  EXPECT_EQ(scrape(m).value("corvane_journal_oldest_unfinished_age_seconds"), 0);

  // A journal that cannot be read leaves a gap, and neither failure breaks the scrape.
  m.setJournalSource([] { return std::optional<JournalSnapshot>(); });
  text = scrape(m);
  EXPECT_FALSE(text.value("corvane_journal_oldest_unfinished_age_seconds"));
  EXPECT_TRUE(text.value("corvane_transfers_in_flight"));
  m.setJournalSource([]() -> std::optional<JournalSnapshot> { throw std::runtime_error("boom"); });
  text = scrape(m);
  EXPECT_FALSE(text.value("corvane_journal_oldest_unfinished_age_seconds"));
  EXPECT_TRUE(text.value("corvane_transfers_in_flight"));
}

TEST(Metrics, ProcessFamilies) {
  PrometheusMetrics m;
  auto text = scrape(m);
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_threads", "process_start_time_seconds"}) {
    auto v = text.value(name);
    ASSERT_TRUE(v) << name;
    EXPECT_GE(*v, 0) << name;
  }
  EXPECT_EQ(text.types["process_cpu_seconds_total"], "counter");
  EXPECT_GT(*text.value("process_resident_memory_bytes"), 0);
  EXPECT_GE(*text.value("process_threads"), 1);
  // Started after 2020 and not in the future.
  EXPECT_GT(*text.value("process_start_time_seconds"), 1.577e9);
  EXPECT_LE(*text.value("process_start_time_seconds"), static_cast<double>(std::time(nullptr)) + 1);
}

// A recorder in place of the real metrics: what tests of the transfer path use.
class Recorder final : public Metrics {
 public:
  Recorder() : Metrics(true) {}
  std::vector<std::string> events;
  void transferStarted() override { events.push_back("start"); }
  void transferFinished(std::string_view n, std::string_view c, std::string_view code,
                        double s) override {
    events.push_back("finish " + std::string(n) + " " + std::string(c) + " " + std::string(code));
    EXPECT_GE(s, 0);
  }
  void transferAbandoned() override { events.push_back("abandoned"); }
  void stageFinished(std::string_view n, Stage st, double s) override {
    events.push_back("stage " + std::string(n) + " " + std::string(stageName(st)));
    EXPECT_GE(s, 0);
  }
  void nodeInUse(std::string_view, std::string_view, double) override {}
  void nodeSwitched(std::string_view) override {}
  void nodeSelectionFailed(std::string_view) override {}
  void ledgerWriteFailed() override {}
  void journalWriteFailed() override {}
};

TEST(Metrics, TimersReportOnceInOrder) {
  Recorder r;
  {
    TransferTimer call(r);
    { StageTimer s(r, "eth", Stage::Build); }
    StageTimer sign(r, "eth", Stage::Sign);
    sign.finish();
    call.finish("eth", "eth", "200");
  }
  { TransferTimer call(r); }
  EXPECT_EQ(r.events, (std::vector<std::string>{"start", "stage eth build", "stage eth sign",
                                                "finish eth eth 200", "start", "abandoned"}));
}

TEST(Metrics, NullMetricsIsOffAndTimersSkipIt) {
  EXPECT_FALSE(nullMetrics().enabled());
  EXPECT_TRUE(PrometheusMetrics().enabled());
  TransferTimer call(nullMetrics());
  StageTimer stage(nullMetrics(), "eth", Stage::Submit);
  stage.finish();
  call.finish("eth", "eth", "200");
}

TEST(Metrics, StageNamesAreDistinct) {
  std::set<std::string_view> names;
  for (auto s : {Stage::SenderCheck, Stage::Build, Stage::Sign, Stage::Submit, Stage::LedgerInsert,
                 Stage::JournalWrite}) {
    EXPECT_NE(stageName(s), "unknown");
    names.insert(stageName(s));
  }
  EXPECT_EQ(names.size(), 6u);
}

}  // namespace
}  // namespace corvane::admin
