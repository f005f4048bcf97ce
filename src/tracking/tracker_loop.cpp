#include "tracking/tracker_loop.h"

#include "log/log.h"

namespace corvane::tracking {

void TrackerLoop::start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { loop(); });
}

void TrackerLoop::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TrackerLoop::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (wake_.wait_for(lock, every_, [this] { return stopping_; })) break;
    lock.unlock();
    auto report = tracker_->runOnce();
    if (!report) {
      log::warn(log::serverLog(), "receipt tracking pass failed",
                {{"err", report.error().message()}});
    }
    lock.lock();
  }
}

}  // namespace corvane::tracking
