/*
 * Gives pass() to the periodic thread as its job; a failed pass is only logged, so the next one
 * tries again with the same quiet period.
 */
#include "journal/recovery_loop.h"

#include "log/log.h"

namespace corvane::journal {

RecoveryLoop::RecoveryLoop(std::shared_ptr<Recovery> recovery, std::chrono::milliseconds every,
                           unsigned quietSeconds)
    : recovery_(std::move(recovery)),
      quietSeconds_(quietSeconds),
      periodic_(every, [this] { pass(); }) {}

void RecoveryLoop::pass() {
  auto report = recovery_->runOnce(quietSeconds_);
  if (!report) {
    log::warn(log::serverLog(), "journal recovery failed", {{"err", report.error().message()}});
  }
}

}  // namespace corvane::journal
