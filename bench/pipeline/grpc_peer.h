#pragma once
// Serving one gRPC service as a benchmark peer: a port that cannot be shared, the
// "listening on HOST:PORT" line the runner waits for, then serving until the process ends.

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

namespace corvane::bench {

// Returns 1 with "<peer>: cannot listen on <listen>" when the port cannot be had; else
// serves and does not return before the server ends.
inline int serveGrpc(const char* peer, const std::string& listen, grpc::Service& service) {
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::fprintf(stderr, "%s: cannot listen on %s\n", peer, listen.c_str());
    return 1;
  }
  std::printf("listening on %s:%d\n", listen.substr(0, listen.rfind(':')).c_str(), port);
  std::fflush(stdout);
  server->Wait();
  return 0;
}

}  // namespace corvane::bench
