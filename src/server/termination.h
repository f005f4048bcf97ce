#pragma once
// The drain on termination. SIGTERM or SIGINT while the service is serving stops new
// calls and lets the transfers in flight finish, so that a transaction that reached its
// chain also gets its ledger row; the process then ends with status 0. Ending at once
// would lose that row. A second signal, or one that comes before serving began, ends the
// process at once with status 128 + the signal's number.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace grpc {
class Server;
}

namespace corvane::server {

class TerminationWatch {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts
  // later, and starts the one thread that receives them. Make it before any other thread.
  TerminationWatch();
  ~TerminationWatch();
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

  // From now on the first signal runs `drain` (on the watch thread, given the signal's
  // number) instead of ending the process.
  void armDrain(std::function<void(int)> drain);
  // Whether a signal began the drain.
  bool draining() const { return state_->draining.load(); }

  // What the watch thread shares with its owner; it outlives both.
  struct State {
    std::mutex mu;
    std::function<void(int)> drain;
    std::atomic<bool> draining{false};
  };

 private:
  std::shared_ptr<State> state_;
};

// The server's part of the drain: begun from the signal, so that new calls on the
// connections still open are refused from then on, and waited for by the serving thread.
class ServerDrain {
 public:
  ServerDrain(::grpc::Server& server, std::chrono::seconds limit);
  ServerDrain(const ServerDrain&) = delete;
  ServerDrain& operator=(const ServerDrain&) = delete;

  // Starts the server's shutdown: the calls in flight may finish for `limit`, then those
  // left are cancelled. Only the first call counts.
  void begin();
  // Waits for begin() and then for the calls in flight, a little past the limit at most.
  // Whether every call finished within the limit.
  bool wait();

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool begun = false;
    bool done = false;
    std::chrono::steady_clock::time_point deadline;
  };
  ::grpc::Server& server_;
  const std::chrono::seconds limit_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::server
