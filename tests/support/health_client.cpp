/*
 * Asks a server's health service for a status, either once or as a stream. The stream is read on a
 * background thread that appends each status to a shared state under its mutex and wakes the
 * waiters; when reading stops, it stores the final code and sets a flag. The final code is handed
 * out after joining that thread.
 */
#include "support/health_client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>

#include "grpc/health/v1/health.grpc.pb.h"

namespace corvane::testsupport {

namespace {

std::string codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    // INTERNAL, for one, comes out as "code 13".
    default: return "code " + std::to_string(static_cast<int>(code));
  }
}

}  // namespace

std::string healthCheck(const std::string& target, const std::string& service,
                        std::chrono::milliseconds timeout) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  grpc::health::v1::HealthCheckResponse resp;
  auto status = stub->Check(&ctx, req, &resp);
  if (!status.ok()) return codeName(status.error_code());
  return grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status());
}

// Owned jointly by the watch object and its reader thread. `mu` guards `seen`, `done` and `end`;
// `ctx` is used without it.
struct HealthWatch::State {
  grpc::ClientContext ctx;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  bool done = false;
  std::string end;
};

HealthWatch::HealthWatch(const std::string& target, const std::string& service,
                         std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>()) {
  state_->ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  // `target` and `service` are captured by copy because the constructor's references may be gone
  // while the thread still runs.
  reader_ = std::thread([state = state_, target, service] {
    auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    auto stub = grpc::health::v1::Health::NewStub(channel);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    auto reader = stub->Watch(&state->ctx, req);
    grpc::health::v1::HealthCheckResponse resp;
    while (reader->Read(&resp)) {
      std::lock_guard lock(state->mu);
      state->seen.push_back(
          grpc::health::v1::HealthCheckResponse::ServingStatus_Name(resp.status()));
      state->cv.notify_all();
    }
    auto status = reader->Finish();
    std::lock_guard lock(state->mu);
    state->done = true;
    state->end = codeName(status.error_code());
    state->cv.notify_all();
  });
}

HealthWatch::~HealthWatch() {
  // Without the cancel, the join could last until the watch's deadline, as an open stream keeps
  // Read blocked.
  state_->ctx.TryCancel();
  if (reader_.joinable()) reader_.join();
}

std::vector<std::string> HealthWatch::seen() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

bool HealthWatch::waitFor(const std::string& status, std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mu);
  // The whole history counts: after SERVING then NOT_SERVING, a wait for SERVING returns true at
  // once. An ended stream also stops the wait, so the second search tells a match from an end.
  return state_->cv.wait_for(lock, wait, [&] {
    return std::find(state_->seen.begin(), state_->seen.end(), status) != state_->seen.end() ||
           state_->done;
  }) && std::find(state_->seen.begin(), state_->seen.end(), status) != state_->seen.end();
}

std::string HealthWatch::finish() {
  // A second call skips the join and returns the same code.
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(state_->mu);
  return state_->end;
}

}  // namespace corvane::testsupport
