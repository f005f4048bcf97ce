#pragma once
// Metrics kept in a prometheus-cpp registry, for the admin listener's GET /metrics.
//
// Families (all names start with "corvane_" except the process ones):
//   corvane_transfers_total{network,coin,code}                  counter
//   corvane_transfer_duration_seconds{network,coin}             histogram, whole call
//   corvane_transfer_stage_duration_seconds{network,stage}      histogram, per stage
//   corvane_transfers_in_flight                                  gauge
//   corvane_node_height{chain}                                   gauge, current node's height
//   corvane_node_in_use{chain,node}                              gauge 1, masked node address
//   corvane_node_switches_total{chain}                           counter
//   corvane_node_selection_failures_total{chain}                 counter
//   corvane_ledger_write_failures_total                          counter
//   corvane_journal_write_failures_total                         counter
//   corvane_journal_transfers{state}                             gauge, with a journal source
//   corvane_journal_oldest_unfinished_age_seconds                gauge, with a journal source
//   process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
//   process_open_fds, process_max_fds, process_threads, process_start_time_seconds
//
// Label values from callers are bounded: a network or coin outside the known texts
// becomes "other", and so does a code that is not a short run of digits (a rejected
// request can carry any text, and every distinct label value costs memory forever).

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/metrics.h"

namespace corvane::admin {

// What the journal reports at each scrape.
struct JournalSnapshot {
  std::vector<std::pair<std::string, std::int64_t>> byState;  // state name, transfers
  std::optional<double> oldestUnfinishedAgeSeconds;           // none: nothing unfinished
};
// Called at scrape time; must be quick and bounded (it runs on a listener thread). An
// empty result means the journal could not be read this time: the two families are left
// out of that scrape rather than showing stale numbers.
using JournalSource = std::function<std::optional<JournalSnapshot>()>;

class PrometheusMetrics final : public Metrics {
 public:
  PrometheusMetrics();
  ~PrometheusMetrics() override;

  void transferStarted() override;
  void transferFinished(std::string_view network, std::string_view coin, std::string_view code,
                        double seconds) override;
  void transferAbandoned() override;
  void stageFinished(std::string_view network, Stage stage, double seconds) override;
  void nodeInUse(std::string_view chain, std::string_view maskedAddress, double height) override;
  void nodeSwitched(std::string_view chain) override;
  void nodeSelectionFailed(std::string_view chain) override;
  void ledgerWriteFailed() override;
  void journalWriteFailed() override;

  // Set once, before the listener starts, when the journal is on.
  void setJournalSource(JournalSource source);

  // Everything GET /metrics shows, for the listener to register.
  std::vector<std::weak_ptr<prometheus::Collectable>> collectables() const;
  // The text exposition of collectables(), as a scrape would see it.
  std::string text() const;

  // The latency buckets, in seconds, of both histograms.
  static const prometheus::Histogram::BucketBoundaries& latencyBuckets();

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<prometheus::Collectable> process_;
  std::shared_ptr<prometheus::Collectable> journal_;

  prometheus::Family<prometheus::Counter>& transfers_;
  prometheus::Family<prometheus::Histogram>& duration_;
  prometheus::Family<prometheus::Histogram>& stageDuration_;
  prometheus::Gauge& inFlight_;
  prometheus::Family<prometheus::Gauge>& nodeHeight_;
  prometheus::Family<prometheus::Gauge>& nodeInUse_;
  prometheus::Family<prometheus::Counter>& nodeSwitches_;
  prometheus::Family<prometheus::Counter>& selectionFailures_;
  prometheus::Counter& ledgerFailures_;
  prometheus::Counter& journalFailures_;

  std::mutex nodeMu_;
  std::map<std::string, prometheus::Gauge*> nodeInUseByChain_;  // guarded by nodeMu_
  std::map<std::string, std::string> nodeAddressByChain_;       // guarded by nodeMu_
};

// The process families above, read from /proc/self at each scrape.
std::shared_ptr<prometheus::Collectable> makeProcessCollector();

}  // namespace corvane::admin
