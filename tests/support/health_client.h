#pragma once
// A client of the standard gRPC health service (grpc.health.v1.Health).

#include <chrono>
#include <string>

namespace corvane::testsupport {

// Check(`service`) on `target` ("127.0.0.1:PORT"): "SERVING", "NOT_SERVING",
// "SERVICE_UNKNOWN", or, when the call fails, its status code name ("Unimplemented",
// "NotFound", "Unavailable", ...).
std::string healthCheck(const std::string& target, const std::string& service = "",
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace corvane::testsupport
