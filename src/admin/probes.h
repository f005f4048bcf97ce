#pragma once
// Readiness probes that need nothing of the other units.

#include <chrono>
#include <string>

#include "admin/readiness.h"

namespace corvane::admin {

// Ready while a gRPC server answers at `target` ("host:port"): the probe's own channel
// is connected, or connects within `timeout`. No call is made, so the server sees
// nothing but a connection. The reason names the target and the channel's state.
Probe grpcReachable(const std::string& target,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace corvane::admin
