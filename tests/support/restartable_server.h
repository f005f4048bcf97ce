#pragma once
// An in-process plaintext gRPC server for a fake peer that tests stop and start again on
// the same address, to see how Corvane's clients ride out a peer going away.

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"

namespace corvane::testsupport {

class RestartableServer {
 public:
  // `name` starts every error text ("fake sealwright: ...").
  explicit RestartableServer(std::string name) : name_(std::move(name)) {}
  ~RestartableServer() { stop(); }
  RestartableServer(const RestartableServer&) = delete;
  RestartableServer& operator=(const RestartableServer&) = delete;

  // Serves `service` on HOST:PORT (port 0 picks one; SO_REUSEPORT off, so a leftover
  // server cannot share the port).
  [[nodiscard]] Status start(const std::string& addr, std::unique_ptr<grpc::Service> service);
  // Cancels running calls at once; handlers that block should poll stopping().
  void stop();
  bool running() const;
  bool stopping() const { return stopping_; }
  // HOST:PORT of the last start (the same address a restart should use).
  std::string address() const;
  int port() const;

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace corvane::testsupport
