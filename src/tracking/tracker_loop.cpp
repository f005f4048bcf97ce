/*
 * Runs one tracker pass per call and turns a failure into a warning, so nothing is handed back to
 * the periodic thread.
 */
#include "tracking/tracker_loop.h"

#include "log/log.h"

namespace corvane::tracking {

void TrackerLoop::pass() {
  auto report = tracker_->runOnce();
  if (!report) {
    log::warn(log::serverLog(), "receipt tracking pass failed",
              {{"err", report.error().message()}});
  }
}

}  // namespace corvane::tracking
