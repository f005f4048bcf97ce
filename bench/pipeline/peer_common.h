#pragma once
// Pieces the benchmark's peers share: a monotonic clock in nanoseconds (one clock for
// every process on the machine, so that events of different peers can be laid side by
// side), an event trace that costs one relaxed increment per call, and a signal thread
// that writes the trace on SIGUSR1 and ends the process on SIGTERM or SIGINT.

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::bench {

inline std::int64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Arrival and departure of each call a peer served, by method name. Recording is off
// unless a file was named; a full buffer drops further events rather than growing.
class Trace {
 public:
  struct Event {
    const char* method;
    std::int64_t arrive;
    std::int64_t leave;
  };

  explicit Trace(std::string path, std::size_t capacity = 1 << 18)
      : path_(std::move(path)), events_(path_.empty() ? 0 : capacity) {}

  bool on() const { return !path_.empty(); }

  void record(const char* method, std::int64_t arrive, std::int64_t leave) {
    if (!on()) return;
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i < events_.size()) events_[i] = Event{method, arrive, leave};
  }

  // Writes what was recorded so far (to a temporary name, then renamed, so that a reader
  // never sees half a file) and starts over.
  void dump(const char* peer) {
    if (!on()) return;
    std::size_t n = std::min(next_.exchange(0), events_.size());
    std::string tmp = path_ + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      for (std::size_t i = 0; i < n; ++i) {
        std::fprintf(f, "%s %s %lld %lld\n", peer, events_[i].method,
                     static_cast<long long>(events_[i].arrive),
                     static_cast<long long>(events_[i].leave));
      }
      std::fclose(f);
      std::rename(tmp.c_str(), path_.c_str());
    }
  }

 private:
  std::string path_;
  std::vector<Event> events_;
  std::atomic<std::size_t> next_{0};
};

// Blocks the three signals in the calling thread (call it first in main, so every thread
// started later inherits the mask) and returns a thread that handles them: SIGUSR1 calls
// `onDump`, SIGTERM/SIGINT call `onStop` and end the loop.
inline std::thread signalThread(std::function<void()> onDump, std::function<void()> onStop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return std::thread([set, onDump = std::move(onDump), onStop = std::move(onStop)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR1) {
        onDump();
        continue;
      }
      onStop();
      return;
    }
  });
}

// "--name value" from argv, or the fallback.
inline std::string argOf(int argc, char** argv, const std::string& name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

}  // namespace corvane::bench
