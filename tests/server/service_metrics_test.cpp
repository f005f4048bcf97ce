// What the service edge tells its metrics: every answered call once, with the request's
// network and coin and the answer's code, checks included, and nothing in flight after.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin/prometheus_metrics.h"
#include "server/service.h"
#include "support/prom_text.h"
#include "support/recording_metrics.h"
#include "support/transfer_request.h"

namespace corvane::server {
namespace {

// Both addresses pass the checks, so a case is refused only for the field it changes.
const std::string kEth = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
const std::string kEthTo = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

using Backend = std::function<transfer::Outcome()>;

// One call through the service edge and the single metrics event it must leave behind.
struct EdgeCase {
  const char* name;
  ::service::TransferRequest req;
  // Null marks a request that the checks must refuse. The call count expected below is derived
  // from this: 1 with a backend, 0 without.
  Backend backend;
  // Written as network/coin/code after the word "finished", as the recorder reports it.
  std::string event;
};

TEST(ServiceMetrics, EveryAnsweredCallCountsOnceWithItsCode) {
  const EdgeCase cases[] = {
      {"sent", testsupport::transferRequest("1", "eth", "eth", kEth, kEthTo, "5"),
       [] { return transfer::Outcome(std::string("0xabc")); }, "finished eth/eth/200"},
      {"backend refuses", testsupport::transferRequest("2", "eth", "usdt", kEth, kEthTo, "5"),
       [] { return transfer::Outcome(transfer::TransferError::passedOn("404", "unknown")); },
       "finished eth/usdt/404"},
      {"backend throws", testsupport::transferRequest("3", "eth", "eth", kEth, kEthTo, "5"),
       []() -> transfer::Outcome { throw std::runtime_error("boom"); }, "finished eth/eth/1100"},
      // Refused by the checks: the caller's texts as sent, whatever they are.
      {"no such network", testsupport::transferRequest("4", "ETH", "eth", kEth, kEthTo, "5"),
       nullptr, "finished ETH/eth/1008"},
      {"bad address", testsupport::transferRequest("5", "eth", "eth", kEth, "0x1234", "5"), nullptr,
       "finished eth/eth/1007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder and service for each case, so events of one case cannot satisfy or spoil
    // the next.
    auto metrics = std::make_shared<testsupport::RecordingMetrics>();
    int calls = 0;
    Corvane service(
        [&](const Context&, const transfer::CheckedTransfer&) {
          // Counted before the backend runs, so the case that throws still shows one call.
          ++calls;
          return c.backend();
        },
        {}, metrics);
    auto resp = service.transfer(Context::background(), c.req);
    EXPECT_EQ(calls, c.backend ? 1 : 0);
    // Comparing the whole vector catches a second event as well as a missing or wrong one. The
    // answer's message is printed to show why a code differed.
    EXPECT_EQ(metrics->events(), std::vector<std::string>{c.event}) << resp.msg();
    // Must return to zero on every path, including the refusals and the backend that throws.
    EXPECT_EQ(metrics->inFlight(), 0);
  }
}

// Label values must stay bounded even though callers choose the text. Of the four calls, the two
// for "eth" succeed and keep their label, while "ETH" and the name with a line break are refused
// with 1008 and share the label "other".
TEST(ServiceMetrics, PrometheusShowsBoundedLabelsAndTheWholeCallHistogram) {
  auto metrics = std::make_shared<admin::PrometheusMetrics>();
  Corvane service(
      [](const Context&, const transfer::CheckedTransfer&) {
        return transfer::Outcome(std::string("0xabc"));
      },
      {}, metrics);
  for (const char* network : {"eth", "eth", "ETH", "x\ny"}) {
    (void)service.transfer(Context::background(),
                           testsupport::transferRequest("1", network, "eth", kEth, kEthTo, "5"));
  }
  auto text = testsupport::parsePromText(metrics->text());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->value("corvane_transfers_total",
                        {{"network", "eth"}, {"coin", "eth"}, {"code", "200"}}),
            2);
  EXPECT_EQ(text->value("corvane_transfers_total",
                        {{"network", "other"}, {"coin", "eth"}, {"code", "1008"}}),
            2);
  // The histogram has no code label. Its count for eth/eth is 2 because the two refused calls do
  // not fall under the network "eth".
  EXPECT_EQ(
      text->value("corvane_transfer_duration_seconds_count", {{"network", "eth"}, {"coin", "eth"}}),
      2);
  // Read after the last call has returned, so nothing may still be counted as running.
  EXPECT_EQ(text->value("corvane_transfers_in_flight"), 0);
}

// Metrics are optional: leaving out the last constructor arguments must not change the answer.
TEST(ServiceMetrics, WithoutMetricsTheAnswerIsTheSame) {
  Corvane plain([](const Context&, const transfer::CheckedTransfer&) {
    return transfer::Outcome(std::string("0xabc"));
  });
  auto req = testsupport::transferRequest("1", "eth", "eth", kEth, kEthTo, "5");
  auto metrics = std::make_shared<testsupport::RecordingMetrics>();
  Corvane metered(
      [](const Context&, const transfer::CheckedTransfer&) {
        return transfer::Outcome(std::string("0xabc"));
      },
      {}, metrics);
  // Comparing serialized bytes covers the whole response, including the echoed request, without
  // naming its fields.
  EXPECT_EQ(plain.transfer(Context::background(), req).SerializeAsString(),
            metered.transfer(Context::background(), req).SerializeAsString());
}

}  // namespace
}  // namespace corvane::server
