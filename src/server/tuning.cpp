#include "server/tuning.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/server_builder.h>

namespace corvane::server {

namespace {

// Idle threads kept for new calls: enough for the busiest bursts measured (256 calls in
// flight), each costing only its stack's touched pages while it waits.
constexpr int kMaxIdleThreads = 256;
// How long an idle thread above the minimum waits for a call before it exits
// (gRPC's own default).
constexpr int kIdleThreadTimeoutMs = 10000;

}  // namespace

void tuneProcess() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

void tuneServer(grpc::ServerBuilder& builder) {
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kMaxIdleThreads);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::CQ_TIMEOUT_MSEC,
                              kIdleThreadTimeoutMs);
}

}  // namespace corvane::server
