#pragma once
// What both commands of corvane-client share: one call to Corvane under the --timeout
// deadline, and an answer written as JSON.

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "common/grpc_status.h"
#include "corvane.grpc.pb.h"

namespace corvane::client {

// One JSON object with every field present, empty ones included: the proto file's field
// names with `protoNames`, else lowerCamelCase. "{}" where the message cannot be written.
std::string jsonOf(const google::protobuf::Message& message, bool protoNames);

// `method` over a plaintext channel to `addr`, answered within `timeoutSeconds`. A failed
// call writes "corvane-client: <its status text>" to `err` and gives nullopt.
template <class Request, class Response>
std::optional<Response> callCorvane(const std::string& addr, double timeoutSeconds,
                                    grpc::Status (::service::Corvane::Stub::*method)(
                                        grpc::ClientContext*, const Request&, Response*),
                                    const Request& req, std::ostream& err) {
  auto stub =
      ::service::Corvane::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000)));
  Response resp;
  grpc::Status status = ((*stub).*method)(&ctx, req, &resp);
  if (!status.ok()) {
    err << "corvane-client: " << rpcErrorText(status) << "\n";
    return std::nullopt;
  }
  return resp;
}

}  // namespace corvane::client
