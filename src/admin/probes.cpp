#include "admin/probes.h"

#include <grpcpp/grpcpp.h>

#include <memory>

namespace corvane::admin {

namespace {

const char* stateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return "idle";
    case GRPC_CHANNEL_CONNECTING: return "connecting";
    case GRPC_CHANNEL_READY: return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "transient failure";
    case GRPC_CHANNEL_SHUTDOWN: return "shut down";
  }
  return "unknown";
}

}  // namespace

Probe grpcReachable(const std::string& target, std::chrono::milliseconds timeout) {
  grpc::ChannelArguments args;
  // A server that went away and came back is seen again on the next check, not after
  // gRPC's reconnect back-off (which grows to two minutes).
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // Its own channel: the transfer path's channel keeps its own settings.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  return [channel, target, timeout]() -> Status {
    auto state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return {};
    if (channel->WaitForConnected(std::chrono::system_clock::now() + timeout)) return {};
    return fail("no connection to " + target + " (" + stateName(channel->GetState(false)) + ")");
  };
}

}  // namespace corvane::admin
