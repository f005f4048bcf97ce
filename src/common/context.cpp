#include "common/context.h"

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

namespace corvane {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  const grpc::ServerContextBase* server = nullptr;
  mutable std::atomic<bool> cancelled{false};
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

void Context::cancel() const { state_->cancelled = true; }

bool Context::cancelled() const {
  for (auto s = state_.get(); s; s = s->parent.get()) {
    if (s->cancelled) return true;
    if (s->server && s->server->IsCancelled() && !expired()) return true;
  }
  return false;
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
