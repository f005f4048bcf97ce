#pragma once
// Runs tracker passes every `every` on a thread of its own until stopped.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tracking/tracker.h"

namespace corvane::tracking {

class TrackerLoop {
 public:
  TrackerLoop(std::shared_ptr<Tracker> tracker, std::chrono::milliseconds every)
      : tracker_(std::move(tracker)), every_(every) {}
  ~TrackerLoop() { stop(); }
  TrackerLoop(const TrackerLoop&) = delete;
  TrackerLoop& operator=(const TrackerLoop&) = delete;

  void start();
  // Wakes the thread and waits for a pass in progress to end.
  void stop();

 private:
  void loop();

  std::shared_ptr<Tracker> tracker_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane::tracking
