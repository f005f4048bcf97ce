#pragma once
// The drain on termination. SIGTERM or SIGINT while the service is serving stops new
// calls and lets the transfers in flight finish, so that a transaction that reached its
// chain also gets its ledger row; the process then ends with status 0. Ending at once
// would lose that row. A second signal, or one that comes before serving began, ends the
// process at once with status 128 + the signal's number.

#include <atomic>
#include <chrono>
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

// Refuses new calls on the connections still open, lets the calls in flight finish for at
// most `limit`, then cancels those left. Whether every call finished within the limit.
bool drain(::grpc::Server& server, std::chrono::seconds limit);

}  // namespace corvane::server
