#pragma once
// Readiness: whether this process can do a transfer now, as a function over probes. Each
// probe answers for one part ("eth", "tron", "database", "sealwright", ...): ready, or
// the reason it is not. The process is ready when every part is and it is not draining.
//
// Probes run at every check, side by side, so one slow part does not add to another's
// time. A probe must bound its own time (a short deadline on its call) and must not
// change anything; its reason text is shown to whoever asks GET /readyz, so it must never
// hold a password, a key or a node's user-info.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::admin {

using Probe = std::function<Status()>;

struct PartState {
  std::string part;
  bool ready = false;
  std::string reason;  // empty when ready
};

struct ReadinessReport {
  bool ready = false;
  bool draining = false;
  std::vector<PartState> parts;  // in the order the probes were added

  // The GET /readyz body: "ready" or "not ready", then one line per part
  // ("eth: ok", "database: <reason>"), and "shutdown: draining" while draining.
  std::string text() const;
};

class Readiness {
 public:
  // Adding is done at start-up, before the first check.
  void add(std::string part, Probe probe);

  // From now on the process is not ready, whatever the probes say: it is shutting down.
  void setDraining() { draining_.store(true); }
  bool draining() const { return draining_.load(); }

  // Runs every probe (a probe that throws is not ready). Safe from many threads.
  ReadinessReport check() const;

 private:
  struct Entry {
    std::string part;
    Probe probe;
  };
  std::vector<Entry> probes_;
  std::atomic<bool> draining_{false};
};

}  // namespace corvane::admin
