#pragma once
// Runs recovery every `every` on a thread of its own until stopped. Start-up runs the
// first pass itself, before the listener takes calls.

#include <chrono>
#include <memory>

#include "common/periodic.h"
#include "journal/recovery.h"

namespace corvane::journal {

class RecoveryLoop {
 public:
  RecoveryLoop(std::shared_ptr<Recovery> recovery, std::chrono::milliseconds every,
               unsigned quietSeconds);
  RecoveryLoop(const RecoveryLoop&) = delete;
  RecoveryLoop& operator=(const RecoveryLoop&) = delete;

  void start() { periodic_.start(); }
  // Wakes the thread and waits for a pass in progress to end.
  void stop() { periodic_.stop(); }
  // Passes completed since start (tests wait on it).
  unsigned passes() const { return periodic_.passes(); }

 private:
  void pass();

  std::shared_ptr<Recovery> recovery_;
  const unsigned quietSeconds_;
  // Last: its thread ends before the members it uses go.
  Periodic periodic_;
};

}  // namespace corvane::journal
