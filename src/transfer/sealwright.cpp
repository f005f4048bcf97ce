#include "transfer/sealwright.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/grpc_status.h"

namespace corvane::transfer {
namespace {

using ::service::Sealwright;

// How often a waiting call looks at the caller's Context for a cancellation that gRPC
// cannot see on its own (one made with Context::cancel rather than by the incoming
// call's peer). Deadlines and the incoming call's cancellation reach gRPC directly.
constexpr auto kCancelPoll = std::chrono::milliseconds(10);

// Waits for a callback-API call, cancelling it when the caller's Context is cancelled.
class CallWait {
 public:
  std::function<void(grpc::Status)> callback() {
    return [this](grpc::Status s) {
      std::lock_guard lock(mu_);
      status_ = std::move(s);
      done_ = true;
      cv_.notify_all();
    };
  }

  grpc::Status wait(const Context& ctx, grpc::ClientContext& cc) {
    bool cancelSent = false;
    while (true) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, kCancelPoll, [this] { return done_; })) return status_;
      }
      // Outside the lock: gRPC may run the completion callback inline in TryCancel.
      if (!cancelSent && ctx.cancelled()) {
        cc.TryCancel();
        cancelSent = true;
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  grpc::Status status_;
};

class SealwrightClientImpl final : public SealwrightClient {
 public:
  explicit SealwrightClientImpl(std::shared_ptr<Sealwright::StubInterface> stub)
      : stub_(std::move(stub)) {}

  Result<::service::KeyResponse> GetIndex(const Context& ctx,
                                          const ::service::GetIndexRequest& req) override {
    return invoke<::service::KeyResponse>(
        ctx, req, [](auto* s, auto... a) { return s->GetIndex(a...); },
        [](auto* s, auto... a) { s->GetIndex(a...); });
  }
  Result<::service::SignResponse> Sign(const Context& ctx,
                                       const ::service::SignRequest& req) override {
    return invoke<::service::SignResponse>(
        ctx, req, [](auto* s, auto... a) { return s->Sign(a...); },
        [](auto* s, auto... a) { s->Sign(a...); });
  }

 private:
  using AsyncIface = Sealwright::StubInterface::async_interface;

  // One call, no retry, no deadline of our own: the client context carries the caller's
  // deadline and, for a Context made from an incoming call, its cancellation. Stubs
  // with a callback interface (every real channel's) are waited on so that a local
  // Context::cancel also ends the call; others (test mocks) are called synchronously.
  template <class Resp, class Req, class SyncFn, class AsyncFn>
  Result<Resp> invoke(const Context& ctx, const Req& req, SyncFn syncFn, AsyncFn asyncFn) {
    std::unique_ptr<grpc::ClientContext> cc = ctx.clientContext();
    Resp resp;
    grpc::Status status;
    if (AsyncIface* async = stub_->async()) {
      CallWait waiter;
      asyncFn(async, cc.get(), &req, &resp, waiter.callback());
      status = waiter.wait(ctx, *cc);
    } else {
      status = syncFn(stub_.get(), cc.get(), req, &resp);
    }
    if (!status.ok()) return rpcError(status);
    return resp;
  }

  std::shared_ptr<Sealwright::StubInterface> stub_;
};

// Schemes gRPC has a resolver for. A target naming one of them is read by that resolver;
// anything else is dialed as it stands (gRPC puts "dns:///" in front).
bool namesKnownScheme(const std::string& addr) {
  for (std::string_view scheme : {"dns:", "ipv4:", "ipv6:", "unix:", "unix-abstract:", "vsock:"}) {
    if (addr.starts_with(scheme)) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<SealwrightClient> makeSealwrightClient(
    std::shared_ptr<::service::Sealwright::StubInterface> stub) {
  return std::make_shared<SealwrightClientImpl>(std::move(stub));
}

// gRPC C++ reports no parse error from CreateChannel: a target it cannot read yields a
// "lame" channel whose every call fails, recognisable at once (without connecting): it
// starts in TRANSIENT_FAILURE where any other new channel is IDLE. We fail such a channel only when
// the target names a scheme gRPC knows (e.g. "dns:", "ipv4:abc"), and we refuse control characters,
// which no address holds. A target without a known scheme, the empty one included, is dialed as is
// and never fails here; an unreachable peer shows only when a call is made.
Result<std::shared_ptr<SealwrightClient>> newSealwrightClient(const std::string& addr) {
  for (unsigned char c : addr) {
    if (c < 0x20 || c == 0x7f) {
      return fail("failed to parse sealwright address: invalid control character in target");
    }
  }
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
  // A fresh channel is IDLE until its first call; only a lame one is already failing.
  if (namesKnownScheme(addr) && channel->GetState(/*try_to_connect=*/false) != GRPC_CHANNEL_IDLE) {
    return fail("failed to parse sealwright address: the target uri is not valid: " + addr);
  }
  return makeSealwrightClient(::service::Sealwright::NewStub(channel));
}

}  // namespace corvane::transfer
