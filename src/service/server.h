#pragma once
// The transfer service object behind the one call Corvane offers, and its registration
// on a gRPC server.
//
// Corvane runs the request checks itself and hands a request that passed them to its
// TransferBackend (the transfer pipeline). The service is built at start-up by
// NewCorvane (with the node set, the Sealwright client and the ledger); until the
// pipeline is plugged in, the default backend refuses with "1100".

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>

#include "common/bigint.h"
#include "common/context.h"
#include "common/result.h"
#include "corvane.grpc.pb.h"
#include "dao/ledger.h"
#include "service/node.h"

namespace corvane::server {

// A checked request: `req.from` and `req.to` are normalized, `amount` > 0 is the parsed
// `req.amount` (whose text is unchanged). Answers the whole response, `req` included;
// must not throw and must be safe to call from many calls at once.
using TransferBackend = std::function<::service::TransferResponse(
    const Context& ctx, const ::service::TransferRequest& req, const BigInt& amount)>;

// Answers every checked request with "1100" "transfer pipeline not available".
TransferBackend unavailableBackend();

// The base of every implementation of the service: Transfer answers status
// Unimplemented, "method Transfer not implemented" (the generated base gives no text).
class UnimplementedCorvaneServer : public ::service::Corvane::Service {
 public:
  ::grpc::Status Transfer(::grpc::ServerContext* context, const ::service::TransferRequest* request,
                          ::service::TransferResponse* response) override;
};

class Corvane : public UnimplementedCorvaneServer {
 public:
  explicit Corvane(TransferBackend backend = unavailableBackend());

  // Always grpc::Status::OK; the outcome is in the response's code, msg and txHash.
  ::grpc::Status Transfer(::grpc::ServerContext* context, const ::service::TransferRequest* request,
                          ::service::TransferResponse* response) override;

  // The same call without gRPC around it.
  ::service::TransferResponse transfer(const Context& ctx, ::service::TransferRequest req) const;

 private:
  TransferBackend backend_;
};

// Builds the service from conf::conf(): the node set with NewNode(EthRpcAddrs,
// TronRpcAddrs), which starts its monitor, then the Sealwright client of SealwrightAddr,
// and the transfer pipeline over them and `dao`. The first error is returned unchanged.
// `nodeOptions` stays at its defaults in production; tests shorten the monitor period.
[[nodiscard]] Result<std::shared_ptr<Corvane>> NewCorvane(std::shared_ptr<dao::Ledger> dao,
                                                          NodeOptions nodeOptions = {});

// Registers "service.Corvane" on `builder` with `impl` answering Transfer. The returned
// object is what the server dispatches to: keep it (and `impl`) alive as long as the
// server. A request whose bytes do not decode is answered with status Internal,
// "grpc: error unmarshalling request: ..." and never reaches `impl`.
[[nodiscard]] std::unique_ptr<::grpc::Service> RegisterCorvaneServer(
    ::grpc::ServerBuilder& builder, ::service::Corvane::Service* impl);

}  // namespace corvane::server
