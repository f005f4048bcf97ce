#pragma once
// Runs tracker passes every `every` on a thread of its own until stopped.

#include <chrono>
#include <memory>

#include "common/periodic.h"
#include "tracking/tracker.h"

namespace corvane::tracking {

class TrackerLoop {
 public:
  TrackerLoop(std::shared_ptr<Tracker> tracker, std::chrono::milliseconds every)
      : tracker_(std::move(tracker)), periodic_(every, [this] { pass(); }) {}
  TrackerLoop(const TrackerLoop&) = delete;
  TrackerLoop& operator=(const TrackerLoop&) = delete;

  void start() { periodic_.start(); }
  // Wakes the thread and waits for a pass in progress to end.
  void stop() { periodic_.stop(); }

 private:
  void pass();

  std::shared_ptr<Tracker> tracker_;
  // Last: its thread ends before the tracker goes.
  Periodic periodic_;
};

}  // namespace corvane::tracking
