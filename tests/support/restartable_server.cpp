/*
 * Owns a gRPC server together with the service it runs, and can replace both after a stop. mu_
 * guards the pair and the address, which outlives a stop so that the next start can reuse it.
 */
#include "support/restartable_server.h"

namespace corvane::testsupport {

Status RestartableServer::start(const std::string& addr, std::unique_ptr<grpc::Service> service) {
  std::lock_guard lock(mu_);
  if (server_) {
    return fail(name_ + ": already running on " + host_ + ":" + std::to_string(port_));
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(name_ + ": address needs HOST:PORT");
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int selected = 0;
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &selected);
  // gRPC keeps a bare pointer to the service, so service_ must hold it for as long as the server
  // runs.
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || selected == 0) return fail(name_ + ": cannot listen on " + addr);
  stopping_ = false;
  service_ = std::move(service);
  server_ = std::move(server);
  host_ = addr.substr(0, colon);
  // For port 0 this is the port really bound, so address() can be passed to a later start.
  port_ = selected;
  return {};
}

void RestartableServer::stop() {
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::Service> service;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but shut down outside it: Wait() blocks until handlers return, and
    // a handler calling address() or running() would otherwise deadlock.
    server = std::move(server_);
    service = std::move(service_);
  }
  if (!server) return;
  stopping_ = true;
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  stopping_ = false;
}

bool RestartableServer::running() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

std::string RestartableServer::address() const {
  std::lock_guard lock(mu_);
  return host_ + ":" + std::to_string(port_);
}

int RestartableServer::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

}  // namespace corvane::testsupport
