/*
 * Runs the readiness probes in parallel and folds their results into one report, which can be
 * rendered as text. A probe's failure or exception becomes a reason for its own part, so it does
 * not stop the others.
 */
#include "admin/readiness.h"

#include <exception>
#include <future>
#include <utility>

namespace corvane::admin {

namespace {

PartState run(const std::string& part, const Probe& probe) {
  try {
    Status s = probe();
    if (s) return {part, true, {}};
    // An empty error message gets a fixed text, so the report never shows a blank reason.
    return {part, false, s.error().message().empty() ? "not ready" : s.error().message()};
  } catch (const std::exception& e) {
    return {part, false, e.what()};
  } catch (...) {
    return {part, false, "probe failed"};
  }
}

}  // namespace

std::string ReadinessReport::text() const {
  std::string out = ready ? "ready\n" : "not ready\n";
  for (const auto& p : parts) {
    out += p.part;
    out += ": ";
    // A reason is one line of the body whatever its text held.
    for (char c : p.ready ? std::string("ok") : p.reason) out += (c == '\n' || c == '\r') ? ' ' : c;
    out += '\n';
  }
  if (draining) out += "shutdown: draining\n";
  return out;
}

void Readiness::add(std::string part, Probe probe) {
  probes_.push_back({std::move(part), std::move(probe)});
}

ReadinessReport Readiness::check() const {
  ReadinessReport report;
  // Read once before the probes, so a shutdown that begins while they run shows only in the next
  // check.
  report.draining = draining();
  std::vector<std::future<PartState>> pending;
  pending.reserve(probes_.size());
  for (const auto& e : probes_) {
    try {
      // References suffice because the future of std::async waits for its task on destruction, so
      // no task outlives this call.
      pending.push_back(std::async(std::launch::async, run, std::cref(e.part), std::cref(e.probe)));
    } catch (const std::system_error&) {
      // No thread to spare: run it here.
      std::promise<PartState> done;
      done.set_value(run(e.part, e.probe));
      pending.push_back(done.get_future());
    }
  }
  bool all = true;
  for (auto& f : pending) {
    report.parts.push_back(f.get());
    all = all && report.parts.back().ready;
  }
  report.ready = all && !report.draining;
  return report;
}

}  // namespace corvane::admin
