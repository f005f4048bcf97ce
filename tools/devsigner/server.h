#pragma once
// The development signer as a gRPC server: the Sealwright service over a Signer, and a
// runner that listens on a loopback address (port 0 picks a free one). Tests can run it
// in-process; tools/devsigner/main.cpp runs it as a process.

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "common/result.h"
#include "sealwright.grpc.pb.h"
#include "signer.h"

namespace corvane::devsigner {

class SealwrightService final : public ::service::Sealwright::Service {
 public:
  explicit SealwrightService(std::shared_ptr<Signer> signer) : signer_(std::move(signer)) {}
  grpc::Status CreateMnemonic(grpc::ServerContext*, const ::service::CreateMnemonicRequest* req,
                              ::service::CreateMnemonicResponse* resp) override;
  grpc::Status CreateKey(grpc::ServerContext*, const ::service::CreateKeyRequest* req,
                         ::service::KeyResponse* resp) override;
  grpc::Status GetIndex(grpc::ServerContext*, const ::service::GetIndexRequest* req,
                        ::service::KeyResponse* resp) override;
  grpc::Status GetAddress(grpc::ServerContext*, const ::service::GetAddressRequest* req,
                          ::service::KeyResponse* resp) override;
  grpc::Status Sign(grpc::ServerContext*, const ::service::SignRequest* req,
                    ::service::SignResponse* resp) override;

 private:
  std::shared_ptr<Signer> signer_;
};

class DevSignerServer {
 public:
  explicit DevSignerServer(std::shared_ptr<Signer> signer);
  ~DevSignerServer();
  DevSignerServer(const DevSignerServer&) = delete;
  DevSignerServer& operator=(const DevSignerServer&) = delete;

  // Listens on `listen` ("HOST:PORT"). Fails when it cannot bind.
  [[nodiscard]] Status start(const std::string& listen);
  // "HOST:PORT" with the port actually bound.
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  void wait();
  void stop();

 private:
  SealwrightService service_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
  int port_ = 0;
};

}  // namespace corvane::devsigner
