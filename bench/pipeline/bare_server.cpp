// The yardstick of Corvane's cheapest path: a bare gRPC C++ server with the same API,
// on the same synchronous server model, answering every Transfer at once with what
// Corvane answers a request whose network is neither chain.
//
//   corvane-bench-bare [--listen 127.0.0.1:0]

#include <grpcpp/grpcpp.h>

#include "corvane.grpc.pb.h"
#include "grpc_peer.h"
#include "peer_common.h"

namespace corvane::bench {
namespace {

class Bare final : public ::service::Corvane::Service {
 public:
  grpc::Status Transfer(grpc::ServerContext*, const ::service::TransferRequest* req,
                        ::service::TransferResponse* resp) override {
    *resp->mutable_req() = *req;
    resp->set_code("1008");
    resp->set_msg("Network must be eth or tron");
    return grpc::Status::OK;
  }
};

int run(int argc, char** argv) {
  const std::string listen = argOf(argc, argv, "--listen", "127.0.0.1:0");
  auto signals = signalThread([] {}, [] { _exit(0); });
  signals.detach();
  Bare service;
  return serveGrpc("bare", listen, service);
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) { return corvane::bench::run(argc, argv); }
