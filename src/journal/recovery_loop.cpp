#include "journal/recovery_loop.h"

#include "log/log.h"

namespace corvane::journal {

RecoveryLoop::RecoveryLoop(std::shared_ptr<Recovery> recovery, std::chrono::milliseconds every,
                           unsigned quietSeconds)
    : recovery_(std::move(recovery)), every_(every), quietSeconds_(quietSeconds) {}

RecoveryLoop::~RecoveryLoop() { stop(); }

void RecoveryLoop::start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { loop(); });
}

void RecoveryLoop::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

unsigned RecoveryLoop::passes() const {
  std::lock_guard lock(mu_);
  return passes_;
}

void RecoveryLoop::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (wake_.wait_for(lock, every_, [this] { return stopping_; })) break;
    lock.unlock();
    auto report = recovery_->runOnce(quietSeconds_);
    if (!report) {
      log::warn(log::serverLog(), "journal recovery failed", {{"err", report.error().message()}});
    }
    lock.lock();
    ++passes_;
  }
}

}  // namespace corvane::journal
