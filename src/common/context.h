#pragma once
// Context: a deadline (or none) and a cancellation signal, handed down every call that
// may block on a peer. Made from the background, from an incoming gRPC call, or as a
// child with a timeout. Copies share the same cancellation state.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace grpc {
class ServerContextBase;
class ClientContext;
}  // namespace grpc

namespace corvane {

class Context {
  struct State;

 public:
  using Clock = std::chrono::system_clock;

  // No deadline, never cancelled.
  static Context background();
  // The deadline and cancellation of an incoming call. The server context must outlive
  // every use of the returned Context (it does: the handler owns both).
  static Context fromServer(const grpc::ServerContextBase* server);
  // A child whose deadline is the earlier of the parent's and now + timeout.
  static Context withTimeout(const Context& parent, std::chrono::milliseconds timeout);

  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline, never negative; nullopt without a deadline.
  std::optional<std::chrono::milliseconds> remaining() const;

  // Cancel this context and every child made from it, and run the hooks below.
  void cancel() const;

  // While it lives, runs `fn` once when cancel() is called on the context it was made
  // with or on one that context descends from; at once when that has already happened.
  // For a call that blocks inside a library (a synchronous gRPC call) and can only be
  // ended from another thread. `fn` runs on the cancelling thread and must not block.
  // The incoming call's own cancellation is not a cancel(): gRPC carries that to client
  // calls itself (clientContext()).
  class CancelHook {
   public:
    CancelHook(const Context& ctx, std::function<void()> fn);
    ~CancelHook();
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;

   private:
    friend class Context;
    void fire();
    std::shared_ptr<State> state_;
    std::function<void()> fn_;
    std::atomic<bool> fired_{false};
  };
  bool cancelled() const;
  bool expired() const;
  bool done() const { return cancelled() || expired(); }
  // "context canceled" or "context deadline exceeded"; empty while not done.
  std::string doneText() const;

  // The incoming call this context came from, if any, so gRPC client calls can
  // propagate its deadline and cancellation (grpc::ClientContext::FromServerContext).
  const grpc::ServerContextBase* serverContext() const;
  // A client context for an outgoing call that carries this context's deadline and
  // cancellation.
  std::unique_ptr<grpc::ClientContext> clientContext() const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane
