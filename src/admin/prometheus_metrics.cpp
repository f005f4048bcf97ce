/*
 * Turns transfer and node events into Prometheus series and gathers them at scrape time with the
 * process and journal figures. Event methods reduce the caller's network, coin and code texts to
 * bounded labels, then update families owned by the registry. Journal figures are instead pulled
 * through a source function at each scrape, and are absent until one is set. The series of the
 * node in use is the one that gets removed again, so its gauge pointer and address are kept per
 * chain under a mutex.
 */
#include "admin/prometheus_metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <sstream>
#include <string_view>

namespace corvane::admin {

namespace {

// Matches exactly, so "ETH" becomes "other". The result views an entry of the list or the literal,
// not the caller's text; the lists used here hold string literals, so it stays valid.
std::string_view knownOr(std::string_view value, std::initializer_list<std::string_view> known) {
  for (auto k : known) {
    if (value == k) return k;
  }
  return "other";
}

// Serves the chain labels of the node metrics too, so all unknown chains share the one series
// "other".
std::string_view networkLabel(std::string_view network) {
  return knownOr(network, {"eth", "tron"});
}

std::string_view coinLabel(std::string_view coin) {
  return knownOr(coin, {"eth", "trx", "usdt", "usdc"});
}

// Corvane's codes and Sealwright's are short decimal texts.
std::string_view codeLabel(std::string_view code) {
  // "200" passes, while "-1", an empty text and the nine digits "123456789" become "other". A
  // passing code is still a view of the caller's text, so it has to be copied before that text
  // goes away.
  if (code.empty() || code.size() > 8) return "other";
  for (char c : code) {
    if (c < '0' || c > '9') return "other";
  }
  return code;
}

// Turns the journal source's snapshot into two gauge families at each scrape. The mutex guards
// only the stored function, not its execution.
class JournalCollector final : public prometheus::Collectable {
 public:
  void set(JournalSource source) {
    std::lock_guard lock(mu_);
    source_ = std::move(source);
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    // The source is copied under the lock and called outside it, so a slow journal read does not
    // hold up set() or another scrape. Two scrapes may therefore run the source at the same time.
    JournalSource source;
    {
      std::lock_guard lock(mu_);
      source = source_;
    }
    if (!source) return {};
    std::optional<JournalSnapshot> snap;
    try {
      snap = source();
    } catch (...) {
      // A scrape must not take the listener down; a failed read shows as a gap.
      return {};
    }
    if (!snap) return {};
    prometheus::MetricFamily byState;
    byState.name = "corvane_journal_transfers";
    byState.help = "Transfers in the journal by state";
    byState.type = prometheus::MetricType::Gauge;
    // One sample per entry of the snapshot: a state the source leaves out has no series in that
    // scrape, not a zero.
    for (const auto& [state, count] : snap->byState) {
      prometheus::ClientMetric m;
      m.label.push_back({"state", state});
      m.gauge.value = static_cast<double>(count);
      byState.metric.push_back(std::move(m));
    }
    prometheus::MetricFamily oldest;
    oldest.name = "corvane_journal_oldest_unfinished_age_seconds";
    oldest.help = "Age of the oldest unfinished transfer in the journal (0 when none)";
    oldest.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric age;
    age.gauge.value = snap->oldestUnfinishedAgeSeconds.value_or(0.0);
    oldest.metric.push_back(std::move(age));
    return {std::move(byState), std::move(oldest)};
  }

 private:
  mutable std::mutex mu_;
  JournalSource source_;
};

}  // namespace

// Values are inclusive upper bounds in seconds. An observation of 0.3 falls into the 0.5 bucket,
// and one above 60 only into the implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries& PrometheusMetrics::latencyBuckets() {
  // A transfer is dominated by node and signer round trips: milliseconds to tens of
  // seconds (an Ethereum estimate may take up to 30 s).
  static const prometheus::Histogram::BucketBoundaries buckets{
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
  return buckets;
}

// The family references point into the registry, so registry_ must stay declared before them:
// members are initialized in declaration order. Families without labels get their single series at
// once through Add({}), so they show 0 before the first event; the others gain series as labels
// occur.
PrometheusMetrics::PrometheusMetrics()
    : Metrics(true),
      registry_(std::make_shared<prometheus::Registry>()),
      process_(makeProcessCollector()),
      journal_(std::make_shared<JournalCollector>()),
      transfers_(prometheus::BuildCounter()
                     .Name("corvane_transfers_total")
                     .Help("Transfer calls answered, by network, coin and answer code")
                     .Register(*registry_)),
      duration_(prometheus::BuildHistogram()
                    .Name("corvane_transfer_duration_seconds")
                    .Help("Duration of whole Transfer calls")
                    .Register(*registry_)),
      stageDuration_(prometheus::BuildHistogram()
                         .Name("corvane_transfer_stage_duration_seconds")
                         .Help("Duration of each stage of a transfer")
                         .Register(*registry_)),
      inFlight_(prometheus::BuildGauge()
                    .Name("corvane_transfers_in_flight")
                    .Help("Transfer calls being processed")
                    .Register(*registry_)
                    .Add({})),
      nodeHeight_(prometheus::BuildGauge()
                      .Name("corvane_node_height")
                      .Help("Height recorded for the chain's current node (0: none)")
                      .Register(*registry_)),
      nodeInUse_(prometheus::BuildGauge()
                     .Name("corvane_node_in_use")
                     .Help("The chain's current node (masked address), always 1")
                     .Register(*registry_)),
      nodeSwitches_(prometheus::BuildCounter()
                        .Name("corvane_node_switches_total")
                        .Help("Times the monitor replaced the chain's node")
                        .Register(*registry_)),
      selectionFailures_(prometheus::BuildCounter()
                             .Name("corvane_node_selection_failures_total")
                             .Help("Node selections that found no usable node")
                             .Register(*registry_)),
      ledgerFailures_(prometheus::BuildCounter()
                          .Name("corvane_ledger_write_failures_total")
                          .Help("Ledger rows of transfers on the chain that could not be written")
                          .Register(*registry_)
                          .Add({})),
      journalFailures_(prometheus::BuildCounter()
                           .Name("corvane_journal_write_failures_total")
                           .Help("Journal writes that failed")
                           .Register(*registry_)
                           .Add({})) {
  // Both chains show from the first scrape, before the monitor's first pass.
  for (std::string_view chain : {"eth", "tron"}) {
    // Add creates the series at 0 without counting anything, so the first real event shows as a
    // rise from 0.
    nodeSwitches_.Add({{"chain", std::string(chain)}});
    selectionFailures_.Add({{"chain", std::string(chain)}});
  }
}

PrometheusMetrics::~PrometheusMetrics() = default;

void PrometheusMetrics::transferStarted() { inFlight_.Increment(); }

// Closes what transferStarted opened. Each started call must end in exactly one of this method and
// transferAbandoned, or the in-flight gauge drifts.
void PrometheusMetrics::transferFinished(std::string_view network, std::string_view coin,
                                         std::string_view code, double seconds) {
  const std::string net(networkLabel(network));
  const std::string c(coinLabel(coin));
  transfers_.Add({{"network", net}, {"coin", c}, {"code", std::string(codeLabel(code))}})
      .Increment();
  // The code is no label here, because every label set carries a full set of buckets. Three
  // network labels and five coin labels allow at most 15 histograms.
  duration_.Add({{"network", net}, {"coin", c}}, latencyBuckets()).Observe(seconds);
  inFlight_.Decrement();
}

void PrometheusMetrics::transferAbandoned() { inFlight_.Decrement(); }

void PrometheusMetrics::stageFinished(std::string_view network, Stage stage, double seconds) {
  stageDuration_
      .Add({{"network", std::string(networkLabel(network))},
            {"stage", std::string(stageName(stage))}},
           latencyBuckets())
      .Observe(seconds);
}

void PrometheusMetrics::nodeInUse(std::string_view chain, std::string_view maskedAddress,
                                  double height) {
  const std::string ch(networkLabel(chain));
  // The height is updated on every call, even when the node is unchanged. An empty address forces
  // 0, whatever height was passed.
  nodeHeight_.Add({{"chain", ch}}).Set(maskedAddress.empty() ? 0.0 : height);
  // Held across both maps and the removal and creation of the series, so two threads cannot remove
  // the same gauge twice.
  std::lock_guard lock(nodeMu_);
  auto& current = nodeAddressByChain_[ch];
  auto& gauge = nodeInUseByChain_[ch];
  // A change from "n1" to "n2" passes this check, removes the n1 series and adds n2 with value 1.
  // A following empty address removes n2 and leaves the chain without a series.
  if (gauge && current == maskedAddress) return;
  // Only the node in use has a series: a replaced node's label disappears with it.
  if (gauge) nodeInUse_.Remove(gauge);
  // Remove destroys the gauge, so the stored pointer must be cleared before the early return
  // below, or the next call would use it.
  gauge = nullptr;
  current = std::string(maskedAddress);
  if (maskedAddress.empty()) return;
  gauge = &nodeInUse_.Add({{"chain", ch}, {"node", current}});
  gauge->Set(1);
}

void PrometheusMetrics::nodeSwitched(std::string_view chain) {
  nodeSwitches_.Add({{"chain", std::string(networkLabel(chain))}}).Increment();
}

void PrometheusMetrics::nodeSelectionFailed(std::string_view chain) {
  selectionFailures_.Add({{"chain", std::string(networkLabel(chain))}}).Increment();
}

void PrometheusMetrics::ledgerWriteFailed() { ledgerFailures_.Increment(); }

void PrometheusMetrics::journalWriteFailed() { journalFailures_.Increment(); }

void PrometheusMetrics::setJournalSource(JournalSource source) {
  // The cast holds because the constructor always puts a JournalCollector into journal_; the
  // header knows only the base type.
  static_cast<JournalCollector&>(*journal_).set(std::move(source));
}

// Weak pointers do not keep the collectors alive: once this object is destroyed, they may expire
// and a scrape loses these families.
std::vector<std::weak_ptr<prometheus::Collectable>> PrometheusMetrics::collectables() const {
  return {registry_, process_, journal_};
}

std::string PrometheusMetrics::text() const {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& weak : collectables()) {
    // The locked pointer keeps the collector alive while its families are gathered.
    if (auto c = weak.lock()) {
      auto part = c->Collect();
      families.insert(families.end(), std::make_move_iterator(part.begin()),
                      std::make_move_iterator(part.end()));
    }
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace corvane::admin
