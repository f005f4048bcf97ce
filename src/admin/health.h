#pragma once
// The standard gRPC health service (grpc.health.v1.Health) on the main port, fed from
// readiness: SERVING while ready, NOT_SERVING otherwise, and NOT_SERVING for good once the
// drain begins. It is grpc++'s own implementation; this wires it to our readiness.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/readiness.h"

namespace corvane::admin {

// Call on the builder before it builds. With `enabled` the server gets the health service;
// without, this builder's server has none even when another server of the process turned
// the default one on (grpc++ keeps that switch process-wide).
void prepareHealthService(::grpc::ServerBuilder& builder, bool enabled);

struct HealthOptions {
  // Service names that get a status besides "" (the whole server), e.g. "service.Corvane".
  std::vector<std::string> services;
  // How often readiness is checked.
  std::chrono::milliseconds period{2000};
};

class HealthPublisher {
 public:
  // `server` was built with prepareHealthService(builder, true) and outlives this object.
  // Sets every name NOT_SERVING at once, then checks readiness on a thread of its own
  // every period and publishes the outcome (changes are logged).
  HealthPublisher(::grpc::Server& server, std::shared_ptr<const Readiness> readiness,
                  HealthOptions options);
  // Stops the thread (does not change the published status).
  ~HealthPublisher();
  HealthPublisher(const HealthPublisher&) = delete;
  HealthPublisher& operator=(const HealthPublisher&) = delete;

  // The drain began: every name is NOT_SERVING from now on and stays so.
  void drain();

  // Runs one check and publishes it now (the thread does this every period).
  bool publishNow();

 private:
  void loop();
  void publish(bool serving);

  ::grpc::HealthCheckServiceInterface* health_;
  std::shared_ptr<const Readiness> readiness_;
  const HealthOptions options_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool drained_ = false;
  int last_ = -1;  // -1 unknown, 0 not serving, 1 serving
  std::thread thread_;
};

}  // namespace corvane::admin
