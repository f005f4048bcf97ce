#pragma once
// A pass that runs every `every` on a thread of its own until stopped: the background
// work beside the calls (journal recovery, receipt tracking). The first pass comes one
// interval after start.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane {

class Periodic {
 public:
  // `pass` reports its own failures; it must not throw.
  Periodic(std::chrono::milliseconds every, std::function<void()> pass)
      : every_(every), pass_(std::move(pass)) {}
  ~Periodic() { stop(); }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Once; after stop() it does nothing.
  void start();
  // Wakes the thread and waits for a pass in progress to end.
  void stop();
  // Passes completed since start.
  unsigned passes() const;

 private:
  void loop();

  const std::chrono::milliseconds every_;
  const std::function<void()> pass_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  unsigned passes_ = 0;
  std::thread thread_;
};

}  // namespace corvane
