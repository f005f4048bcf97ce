#include "transfer/sealwright.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include "common/grpc_status.h"

namespace corvane::transfer {
namespace {

using ::service::Sealwright;

class SealwrightClientImpl final : public SealwrightClient {
 public:
  explicit SealwrightClientImpl(std::shared_ptr<Sealwright::StubInterface> stub)
      : stub_(std::move(stub)) {}

  Result<::service::KeyResponse> GetIndex(const Context& ctx,
                                          const ::service::GetIndexRequest& req) override {
    return invoke<::service::KeyResponse>(ctx, req,
                                          [](auto* s, auto... a) { return s->GetIndex(a...); });
  }
  Result<::service::SignResponse> Sign(const Context& ctx,
                                       const ::service::SignRequest& req) override {
    return invoke<::service::SignResponse>(ctx, req,
                                           [](auto* s, auto... a) { return s->Sign(a...); });
  }

 private:
  // One call, no retry, no deadline of our own: the client context carries the caller's
  // deadline and, for a Context made from an incoming call, its cancellation; a local
  // Context::cancel reaches it through the hook. The call blocks on this thread, which
  // reads the answer itself when no other thread is polling the channel; a callback
  // call would have a gRPC thread read it and wake this one, a hand-off on every call.
  template <class Resp, class Req, class Call>
  Result<Resp> invoke(const Context& ctx, const Req& req, Call call) {
    std::unique_ptr<grpc::ClientContext> cc = ctx.clientContext();
    Context::CancelHook hook(ctx, [&cc] { cc->TryCancel(); });
    Resp resp;
    grpc::Status status = call(stub_.get(), cc.get(), req, &resp);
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
