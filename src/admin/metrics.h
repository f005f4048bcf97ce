#pragma once
// What the transfer path and the node set report about their work: a small interface, so
// that the pipeline does not know about Prometheus, tests can put a recorder in its place,
// and a process without the admin listener pays nothing (NullMetrics reports nothing and
// says so through enabled(), so callers do not even read the clock).
//
// Labels are the texts the caller has at hand: a network ("eth", "tron"), a coin, an
// answer code, a chain's node address already masked by the caller. An implementation
// must keep the number of label values bounded whatever a caller sends.

#include <chrono>
#include <string_view>

namespace corvane::admin {

// The timed steps of one transfer, in the order the pipeline runs them.
enum class Stage { SenderCheck, Build, Sign, Submit, LedgerInsert, JournalWrite };

// "sender_check", "build", "sign", "submit", "ledger_insert", "journal_write".
std::string_view stageName(Stage stage);

class Metrics {
 public:
  virtual ~Metrics() = default;

  // False only for the null implementation.
  bool enabled() const { return enabled_; }

  // One Transfer call began (it counts as in flight until transferFinished or
  // transferAbandoned).
  virtual void transferStarted() = 0;
  // The call ended with `code` after `seconds` in all.
  virtual void transferFinished(std::string_view network, std::string_view coin,
                                std::string_view code, double seconds) = 0;
  // The call ended without an answer (an exception unwound it): no longer in flight,
  // counted nowhere else.
  virtual void transferAbandoned() = 0;
  // One step of a transfer took `seconds`, whatever its outcome.
  virtual void stageFinished(std::string_view network, Stage stage, double seconds) = 0;

  // The chain's current node and its recorded height; an empty address means the chain has
  // no current node.
  virtual void nodeInUse(std::string_view chain, std::string_view maskedAddress, double height) = 0;
  // The monitor replaced the chain's node by another one.
  virtual void nodeSwitched(std::string_view chain) = 0;
  // A node selection for the chain found no usable node.
  virtual void nodeSelectionFailed(std::string_view chain) = 0;

  // The ledger row of a transfer that reached the chain could not be written.
  virtual void ledgerWriteFailed() = 0;
  // A journal write failed.
  virtual void journalWriteFailed() = 0;

 protected:
  explicit Metrics(bool enabled) : enabled_(enabled) {}

 private:
  const bool enabled_;
};

// Reports nothing.
class NullMetrics final : public Metrics {
 public:
  NullMetrics() : Metrics(false) {}
  void transferStarted() override {}
  void transferFinished(std::string_view, std::string_view, std::string_view, double) override {}
  void transferAbandoned() override {}
  void stageFinished(std::string_view, Stage, double) override {}
  void nodeInUse(std::string_view, std::string_view, double) override {}
  void nodeSwitched(std::string_view) override {}
  void nodeSelectionFailed(std::string_view) override {}
  void ledgerWriteFailed() override {}
  void journalWriteFailed() override {}
};

// One process-wide null instance, for callers that were given no metrics.
Metrics& nullMetrics();

// Times one stage from construction to destruction (or to finish(), whichever is first).
// With the null implementation it reads no clock.
class StageTimer {
 public:
  StageTimer(Metrics& metrics, std::string_view network, Stage stage)
      : metrics_(metrics.enabled() ? &metrics : nullptr), network_(network), stage_(stage) {
    if (metrics_) start_ = std::chrono::steady_clock::now();
  }
  ~StageTimer() { finish(); }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

  void finish() {
    if (!metrics_) return;
    metrics_->stageFinished(network_, stage_, secondsSince(start_));
    metrics_ = nullptr;
  }

  static double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  Metrics* metrics_;
  std::string_view network_;  // the caller's text outlives the timer
  Stage stage_;
  std::chrono::steady_clock::time_point start_;
};

// One Transfer call: in flight from construction until finish() (or destruction, which
// counts nothing but ends the in-flight count, so an unwinding call cannot leak it).
class TransferTimer {
 public:
  explicit TransferTimer(Metrics& metrics) : metrics_(metrics.enabled() ? &metrics : nullptr) {
    if (!metrics_) return;
    start_ = std::chrono::steady_clock::now();
    metrics_->transferStarted();
  }
  ~TransferTimer();
  TransferTimer(const TransferTimer&) = delete;
  TransferTimer& operator=(const TransferTimer&) = delete;

  void finish(std::string_view network, std::string_view coin, std::string_view code);

 private:
  Metrics* metrics_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace corvane::admin
