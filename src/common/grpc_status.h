#pragma once
// The text form of a failed gRPC call: "rpc error: code = <Name> desc = <message>",
// with the canonical code names. The one place that makes it.

#include <grpcpp/support/status.h>

#include <string>

#include "common/result.h"

namespace corvane {

std::string grpcCodeName(grpc::StatusCode code);
std::string rpcErrorText(const grpc::Status& status);
inline Error rpcError(const grpc::Status& status) { return Error(rpcErrorText(status)); }

}  // namespace corvane
