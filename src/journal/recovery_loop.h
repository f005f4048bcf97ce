#pragma once
// Runs recovery every `every` on a thread of its own until stopped. Start-up runs the
// first pass itself, before the listener takes calls.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "journal/recovery.h"

namespace corvane::journal {

class RecoveryLoop {
 public:
  RecoveryLoop(std::shared_ptr<Recovery> recovery, std::chrono::milliseconds every,
               unsigned quietSeconds);
  ~RecoveryLoop();
  RecoveryLoop(const RecoveryLoop&) = delete;
  RecoveryLoop& operator=(const RecoveryLoop&) = delete;

  void start();
  // Wakes the thread and waits for a pass in progress to end.
  void stop();
  // Passes completed since start (tests wait on it).
  unsigned passes() const;

 private:
  void loop();

  std::shared_ptr<Recovery> recovery_;
  const std::chrono::milliseconds every_;
  const unsigned quietSeconds_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  unsigned passes_ = 0;
  std::thread thread_;
};

}  // namespace corvane::journal
