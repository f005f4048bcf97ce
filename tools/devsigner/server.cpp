/*
 * Exposes a Signer over gRPC. Each service method hands its request to the Signer method of the
 * same name and copies the answer out, while DevSignerServer owns the listening server from start
 * to stop. A server must be started before address and port mean anything, and destroying it stops
 * it.
 */
#include "server.h"

namespace corvane::devsigner {

grpc::Status SealwrightService::CreateMnemonic(grpc::ServerContext*,
                                               const ::service::CreateMnemonicRequest* req,
                                               ::service::CreateMnemonicResponse* resp) {
  *resp = signer_->CreateMnemonic(*req);
  // The gRPC status is OK even when the signer refuses; callers must look at the code inside the
  // response.
  return grpc::Status::OK;
}

grpc::Status SealwrightService::CreateKey(grpc::ServerContext*,
                                          const ::service::CreateKeyRequest* req,
                                          ::service::KeyResponse* resp) {
  *resp = signer_->CreateKey(*req);
  return grpc::Status::OK;
}

grpc::Status SealwrightService::GetIndex(grpc::ServerContext*,
                                         const ::service::GetIndexRequest* req,
                                         ::service::KeyResponse* resp) {
  *resp = signer_->GetIndex(*req);
  return grpc::Status::OK;
}

grpc::Status SealwrightService::GetAddress(grpc::ServerContext*,
                                           const ::service::GetAddressRequest* req,
                                           ::service::KeyResponse* resp) {
  *resp = signer_->GetAddress(*req);
  return grpc::Status::OK;
}

grpc::Status SealwrightService::Sign(grpc::ServerContext*, const ::service::SignRequest* req,
                                     ::service::SignResponse* resp) {
  *resp = signer_->Sign(*req);
  return grpc::Status::OK;
}

DevSignerServer::DevSignerServer(std::shared_ptr<Signer> signer) : service_(std::move(signer)) {}

DevSignerServer::~DevSignerServer() { stop(); }

Status DevSignerServer::start(const std::string& listen) {
  if (server_) return fail("devsigner: already started");
  // Splits at the last colon, so an IPv6 host such as "[::1]:0" stays whole.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return fail("listen address needs HOST:PORT");
  grpc::ServerBuilder builder;
  // A second signer must not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int selected = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &selected);
  builder.RegisterService(&service_);
  server_ = builder.BuildAndStart();
  // gRPC fills selected during BuildAndStart and leaves 0 when the port could not be bound.
  // Resetting server_ lets start be tried again.
  if (!server_ || selected == 0) {
    server_.reset();
    return fail("devsigner: cannot listen on " + listen);
  }
  port_ = selected;
  address_ = listen.substr(0, colon) + ":" + std::to_string(selected);
  return {};
}

void DevSignerServer::wait() {
  if (server_) server_->Wait();
}

// Gives running calls one second before they are cancelled, then waits for the shutdown to finish
// before freeing the server. A second call does nothing, so the destructor may follow an explicit
// stop.
void DevSignerServer::stop() {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  server_.reset();
}

}  // namespace corvane::devsigner
