#pragma once
// The gRPC service behind Corvane's calls, and its registration on a gRPC server.
// Transfer runs the request checks itself and hands a request that passed them to its
// backend (the transfer pipeline, in production); the outcome becomes the answer here,
// and only here. GetTransfer hands its request to the status backend (the journal's or
// the ledger's view of one transfer).

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>

#include "admin/metrics.h"
#include "common/context.h"
#include "corvane.grpc.pb.h"
#include "transfer/answer.h"
#include "transfer/checks.h"

namespace corvane::server {

// What becomes of a checked request. Must be safe to call from many calls at once; it
// should not throw (should it, the call is answered "1100" with the exception's text).
using TransferBackend =
    std::function<transfer::Outcome(const Context& ctx, const transfer::CheckedTransfer& t)>;

// What became of one transfer. Must be safe to call from many calls at once.
using StatusBackend =
    std::function<::service::GetTransferResponse(const ::service::GetTransferRequest& req)>;

class Corvane : public ::service::Corvane::Service {
 public:
  // Without a status backend GetTransfer answers with status Unimplemented. `metrics`
  // (null: none) is told of every answered Transfer call: its network, coin and code, and
  // its whole time, checks included.
  explicit Corvane(TransferBackend backend, StatusBackend status = {},
                   std::shared_ptr<admin::Metrics> metrics = nullptr);

  // Always grpc::Status::OK; the outcome is in the response's code, msg and txHash.
  ::grpc::Status Transfer(::grpc::ServerContext* context, const ::service::TransferRequest* request,
                          ::service::TransferResponse* response) override;

  // The same call without gRPC around it.
  ::service::TransferResponse transfer(const Context& ctx, ::service::TransferRequest req) const;

  ::grpc::Status GetTransfer(::grpc::ServerContext* context,
                             const ::service::GetTransferRequest* request,
                             ::service::GetTransferResponse* response) override;

 private:
  ::service::TransferResponse answer(const Context& ctx, ::service::TransferRequest req) const;

  TransferBackend backend_;
  StatusBackend status_;
  std::shared_ptr<admin::Metrics> metrics_;
};

// Registers "service.Corvane" on `builder` with `impl` answering its calls. The returned
// object is what the server dispatches to: keep it (and `impl`) alive as long as the
// server. A request whose bytes do not decode is answered with status Internal,
// "grpc: error unmarshalling request: ..." and never reaches `impl`.
[[nodiscard]] std::unique_ptr<::grpc::Service> registerCorvane(::grpc::ServerBuilder& builder,
                                                               ::service::Corvane::Service* impl);

}  // namespace corvane::server
