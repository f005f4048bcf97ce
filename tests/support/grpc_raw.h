#pragma once
// Requests as raw bytes, to see what a server answers to input no generated stub would
// send (undecodable messages, unknown methods).

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

namespace corvane::testsupport {

// One unary call of `method` with `bytes` as the request; `reply` gets the answer's bytes
// when the call succeeds.
::grpc::Status rawUnaryCall(const std::shared_ptr<::grpc::Channel>& channel,
                            const std::string& method, const std::string& bytes,
                            std::chrono::milliseconds timeout, std::string* reply = nullptr);

}  // namespace corvane::testsupport
