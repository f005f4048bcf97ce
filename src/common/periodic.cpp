/*
 * Runs a callback on one thread, waiting the full interval after each pass ends; mu_ guards the
 * stop flag and the pass count.
 */
#include "common/periodic.h"

namespace corvane {

void Periodic::start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { loop(); });
}

void Periodic::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A pass may call stop() itself, and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

unsigned Periodic::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void Periodic::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (wake_.wait_for(lock, every_, [this] { return stopping_; })) break;
    // Unlocked during the pass so that stop() and passes() need not wait for mu_.
    lock.unlock();
    pass_();
    lock.lock();
    ++passes_;
  }
}

}  // namespace corvane
