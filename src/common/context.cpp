#include "common/context.h"

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace corvane {

namespace {

// How long the answer of gRPC's cancellation check of an incoming call stands. Asking
// gRPC is not a flag read: the synchronous server polls the call's completion queue for
// it, with locks and often a system call. The HTTP transport asks on every libcurl
// progress report (about ten times per transfer), so asking each time cost more than
// any other single step of a transfer. A cancelled caller is still seen within this
// time.
constexpr auto kServerCheckInterval = std::chrono::milliseconds(10);

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  const grpc::ServerContextBase* server = nullptr;
  mutable std::atomic<bool> cancelled{false};
  // For the context made from the incoming call: what gRPC said last, and when it may
  // be asked again (steady clock, nanoseconds). Once cancelled, always cancelled.
  mutable std::atomic<bool> serverCancelled{false};
  mutable std::atomic<std::int64_t> nextServerCheck{0};
  // The hooks of this context and of its children; cancel() runs them under the lock,
  // so a hook's owner, leaving, waits for one that is running.
  std::mutex hooksMu;
  std::vector<CancelHook*> hooks;

  bool askServer() const {
    if (serverCancelled.load(std::memory_order_relaxed)) return true;
    const std::int64_t now = steadyNanos();
    std::int64_t due = nextServerCheck.load(std::memory_order_relaxed);
    if (now < due) return false;
    // One caller asks; others overlapping with it take the standing answer.
    const std::int64_t next =
        now + std::chrono::duration_cast<std::chrono::nanoseconds>(kServerCheckInterval).count();
    if (!nextServerCheck.compare_exchange_strong(due, next, std::memory_order_relaxed)) {
      return serverCancelled.load(std::memory_order_relaxed);
    }
    if (!server->IsCancelled()) return false;
    serverCancelled.store(true, std::memory_order_relaxed);
    return true;
  }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::fromServer(const grpc::ServerContextBase* server) {
  auto s = std::make_shared<State>();
  s->server = server;
  auto d = server->deadline();
  // gRPC reports "no deadline" as the far future.
  if (d < Clock::now() + std::chrono::hours(24 * 365 * 100)) s->deadline = d;
  return Context(std::move(s));
}

Context Context::withTimeout(const Context& parent, std::chrono::milliseconds timeout) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  s->server = parent.state_->server;
  auto d = Clock::now() + timeout;
  auto pd = parent.deadline();
  s->deadline = (pd && *pd < d) ? *pd : d;
  return Context(std::move(s));
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::optional<Clock::time_point> best;
  for (auto s = state_.get(); s; s = s->parent.get()) {
    if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

std::optional<std::chrono::milliseconds> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now());
  return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

void Context::cancel() const {
  state_->cancelled = true;
  std::lock_guard lock(state_->hooksMu);
  for (CancelHook* h : state_->hooks) h->fire();
}

Context::CancelHook::CancelHook(const Context& ctx, std::function<void()> fn)
    : state_(ctx.state_), fn_(std::move(fn)) {
  bool already = false;
  for (State* s = state_.get(); s; s = s->parent.get()) {
    std::lock_guard lock(s->hooksMu);
    s->hooks.push_back(this);
    already = already || s->cancelled;
  }
  // A cancel() that came before the registration above found no hook; one that comes
  // after it finds this one. Either way the hook runs, and only once.
  if (already) fire();
}

Context::CancelHook::~CancelHook() {
  for (State* s = state_.get(); s; s = s->parent.get()) {
    std::lock_guard lock(s->hooksMu);
    std::erase(s->hooks, this);
  }
}

void Context::CancelHook::fire() {
  if (!fired_.exchange(true)) fn_();
}

bool Context::cancelled() const {
  // Children copy their parent's incoming call: gRPC is asked once, through the oldest
  // context that knows the call, so that every child shares its standing answer.
  const State* asker = nullptr;
  for (auto s = state_.get(); s; s = s->parent.get()) {
    if (s->cancelled) return true;
    if (s->server) asker = s;
  }
  // gRPC also counts a passed deadline as cancelled; that one is "expired" instead.
  return asker != nullptr && asker->askServer() && !expired();
}

bool Context::expired() const {
  auto d = deadline();
  return d && Clock::now() >= *d;
}

std::string Context::doneText() const {
  if (expired()) return "context deadline exceeded";
  if (cancelled()) return "context canceled";
  return "";
}

const grpc::ServerContextBase* Context::serverContext() const { return state_->server; }

std::unique_ptr<grpc::ClientContext> Context::clientContext() const {
  std::unique_ptr<grpc::ClientContext> cc;
  if (state_->server) {
    cc = grpc::ClientContext::FromServerContext(*state_->server);
  } else {
    cc = std::make_unique<grpc::ClientContext>();
  }
  if (auto d = deadline()) cc->set_deadline(*d);
  return cc;
}

}  // namespace corvane
