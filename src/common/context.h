#pragma once
// Context: a deadline (or none) and a cancellation signal, handed down every call that
// may block on a peer. Made from the background, from an incoming gRPC call, or as a
// child with a timeout. Copies share the same cancellation state.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace grpc {
class ServerContextBase;
class ClientContext;
}  // namespace grpc

namespace corvane {

class Context {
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

  // Cancel this context and every child made from it.
  void cancel() const;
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
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace corvane
