#include "server/termination.h"

#include <grpcpp/grpcpp.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "log/log.h"

namespace corvane::server {

namespace {

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

const char* signalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

[[noreturn]] void endNow(int sig) {
  std::fflush(nullptr);
  std::_Exit(128 + sig);
}

// Runs until the process ends.
void watch(const std::shared_ptr<TerminationWatch::State>& state) {
  const sigset_t set = terminationSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::function<void(int)> drain;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (!state->drain || state->draining.load()) {
        log::info(log::mainLog(), "shutting down at once", {{"signal", signalName(sig)}});
        endNow(sig);
      }
      state->draining.store(true);
      drain = state->drain;
    }
    // Said once new connections are refused, so that whoever reads it can rely on that.
    drain(sig);
    log::info(log::mainLog(), "shutting down: draining the calls in flight",
              {{"signal", signalName(sig)}});
  }
}

}  // namespace

TerminationWatch::TerminationWatch() : state_(std::make_shared<State>()) {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([state = state_] { watch(state); }).detach();
}

// A signal from now on ends the process at once.
TerminationWatch::~TerminationWatch() { armDrain(nullptr); }

void TerminationWatch::armDrain(std::function<void(int)> drain) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->drain = std::move(drain);
}

ServerDrain::ServerDrain(::grpc::Server& server, std::chrono::seconds limit)
    : server_(server), limit_(limit), shared_(std::make_shared<Shared>()) {}

void ServerDrain::begin() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    if (shared_->begun) return;
    shared_->begun = true;
    shared_->deadline = std::chrono::steady_clock::now() + limit_;
  }
  shared_->cv.notify_all();
  // Shutdown waits for the handlers of the calls it cancelled at the deadline to return;
  // one stuck in a peer that ignores cancellation must not hold the process, so it runs
  // on a thread of its own and is waited for only a little past the limit.
  std::thread([&server = server_, shared = shared_, limit = limit_] {
    server.Shutdown(std::chrono::system_clock::now() + limit);
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
}

bool ServerDrain::wait() {
  std::unique_lock<std::mutex> lock(shared_->mu);
  shared_->cv.wait(lock, [this] { return shared_->begun; });
  const auto deadline = shared_->deadline;
  const bool finished = shared_->cv.wait_until(lock, deadline + std::chrono::seconds(2),
                                               [this] { return shared_->done; });
  const bool inTime = finished && std::chrono::steady_clock::now() <= deadline;
  if (inTime) {
    log::info(log::mainLog(), "shutting down: the calls in flight finished");
  } else {
    log::warn(log::mainLog(), "shutting down: the drain limit passed with calls in flight",
              {{"limit", std::to_string(limit_.count()) + "s"}});
  }
  return inTime;
}

}  // namespace corvane::server
