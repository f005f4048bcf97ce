// The yardstick of Corvane's cheapest path: a bare gRPC C++ server with the same API,
// on the same synchronous server model, answering every Transfer at once with what
// Corvane answers a request whose network is neither chain.
//
//   corvane-bench-bare [--listen 127.0.0.1:0]

#include <grpcpp/grpcpp.h>

#include "corvane.grpc.pb.h"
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
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "bare: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", listen.substr(0, listen.rfind(':')).c_str(), port);
  std::fflush(stdout);
  server->Wait();
  return 0;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) { return corvane::bench::run(argc, argv); }
