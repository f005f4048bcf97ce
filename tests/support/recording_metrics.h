#pragma once
// An admin::Metrics that writes down every report, for tests of what the transfer path
// and the node set report.

#include <mutex>
#include <string>
#include <vector>

#include "admin/metrics.h"

namespace corvane::testsupport {

class RecordingMetrics final : public admin::Metrics {
 public:
  RecordingMetrics() : Metrics(true) {}

  // One line per report, e.g. "finished eth/eth/200", "stage tron/submit",
  // "node eth http://a:8545 100", "switched tron", "selection failed eth", "ledger failed".
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int inFlight() const {
    std::lock_guard lock(mu_);
    return inFlight_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  void transferStarted() override {
    std::lock_guard lock(mu_);
    ++inFlight_;
  }
  void transferFinished(std::string_view network, std::string_view coin, std::string_view code,
                        double seconds) override {
    add("finished " + std::string(network) + "/" + std::string(coin) + "/" + std::string(code),
        seconds);
    std::lock_guard lock(mu_);
    --inFlight_;
  }
  void transferAbandoned() override {
    add("abandoned", 0);
    std::lock_guard lock(mu_);
    --inFlight_;
  }
  void stageFinished(std::string_view network, admin::Stage stage, double seconds) override {
    add("stage " + std::string(network) + "/" + std::string(admin::stageName(stage)), seconds);
  }
  void nodeInUse(std::string_view chain, std::string_view maskedAddress, double height) override {
    add("node " + std::string(chain) + " " + std::string(maskedAddress) + " " +
            std::to_string(static_cast<long long>(height)),
        0);
  }
  void nodeSwitched(std::string_view chain) override { add("switched " + std::string(chain), 0); }
  void nodeSelectionFailed(std::string_view chain) override {
    add("selection failed " + std::string(chain), 0);
  }
  void ledgerWriteFailed() override { add("ledger failed", 0); }
  void journalWriteFailed() override { add("journal failed", 0); }

 private:
  void add(std::string event, double seconds) {
    std::lock_guard lock(mu_);
    // A duration is never negative; one that is would be a timer fault worth a failure.
    if (seconds < 0) event += " NEGATIVE";
    events_.push_back(std::move(event));
  }

  mutable std::mutex mu_;
  std::vector<std::string> events_;
  int inFlight_ = 0;
};

}  // namespace corvane::testsupport
