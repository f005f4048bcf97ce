#pragma once
// A client of the standard gRPC health service (grpc.health.v1.Health).

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testsupport {

// Check(`service`) on `target` ("127.0.0.1:PORT"): "SERVING", "NOT_SERVING",
// "SERVICE_UNKNOWN", or, when the call fails, its status code name ("Unimplemented",
// "NotFound", "Unavailable", ...).
std::string healthCheck(const std::string& target, const std::string& service = "",
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Watch(`service`) on `target`, read on a thread of its own until the stream ends or
// `timeout` passes: every status it sent, in order, and how the stream ended.
class HealthWatch {
 public:
  HealthWatch(const std::string& target, const std::string& service,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~HealthWatch();
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  // The statuses so far ("SERVING", "NOT_SERVING", ...).
  std::vector<std::string> seen() const;
  // Waits until `status` has been seen, at most `wait`.
  bool waitFor(const std::string& status, std::chrono::milliseconds wait);
  // Waits for the stream's end; its status code name ("OK", "Unavailable", ...).
  std::string finish();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread reader_;
};

}  // namespace corvane::testsupport
