#include "server/service.h"

#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>

#include <exception>
#include <string>
#include <vector>

namespace corvane::server {

namespace {

constexpr const char* kTransferMethod = "/service.Corvane/Transfer";
constexpr const char* kUnmarshalError = "grpc: error unmarshalling request: ";

// The generated handler decodes the request itself and answers an undecodable one with
// status Internal and protobuf's initialization error text, which is empty for proto3
// messages. This service takes the raw bytes instead, so the text says what happened.
class TransferDispatch final : public ::grpc::Service {
 public:
  explicit TransferDispatch(::service::Corvane::Service* impl) : impl_(impl) {
    AddMethod(new ::grpc::internal::RpcServiceMethod(
        kTransferMethod, ::grpc::internal::RpcMethod::NORMAL_RPC,
        new ::grpc::internal::RpcMethodHandler<TransferDispatch, ::grpc::ByteBuffer,
                                               ::grpc::ByteBuffer>(
            [](TransferDispatch* self, ::grpc::ServerContext* ctx, const ::grpc::ByteBuffer* in,
               ::grpc::ByteBuffer* out) { return self->dispatch(ctx, in, out); },
            this)));
  }

 private:
  ::grpc::Status dispatch(::grpc::ServerContext* ctx, const ::grpc::ByteBuffer* in,
                          ::grpc::ByteBuffer* out) {
    ::service::TransferRequest req;
    if (auto st = decode(in, req); !st.ok()) return st;
    ::service::TransferResponse resp;
    ::grpc::Status st = impl_->Transfer(ctx, &req, &resp);
    if (!st.ok()) return st;
    std::string bytes;
    if (!resp.SerializeToString(&bytes)) {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                            "grpc: error while marshaling: TransferResponse");
    }
    ::grpc::Slice slice(std::move(bytes));
    ::grpc::ByteBuffer encoded(&slice, 1);
    out->Swap(&encoded);
    return ::grpc::Status::OK;
  }

  static ::grpc::Status decode(const ::grpc::ByteBuffer* in, ::service::TransferRequest& req) {
    std::vector<::grpc::Slice> slices;
    if (in == nullptr || !in->Valid() || !in->Dump(&slices).ok()) {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                            std::string(kUnmarshalError) + "no request message");
    }
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    if (!req.ParseFromString(bytes)) {
      return ::grpc::Status(
          ::grpc::StatusCode::INTERNAL,
          std::string(kUnmarshalError) + "invalid wire-format data for service.TransferRequest");
    }
    return ::grpc::Status::OK;
  }

  ::service::Corvane::Service* impl_;
};

}  // namespace

Corvane::Corvane(TransferBackend backend) : backend_(std::move(backend)) {}

::grpc::Status Corvane::Transfer(::grpc::ServerContext* context,
                                 const ::service::TransferRequest* request,
                                 ::service::TransferResponse* response) {
  *response = transfer(Context::fromServer(context), *request);
  return ::grpc::Status::OK;
}

::service::TransferResponse Corvane::transfer(const Context& ctx,
                                              ::service::TransferRequest req) const {
  auto checked = transfer::checkRequest(req);
  if (!checked) return transfer::toResponse(req, checked.error());
  try {
    return transfer::toResponse(checked->request, backend_(ctx, *checked));
  } catch (const std::exception& e) {
    // The backend promises not to throw; should it, the caller still gets an answer.
    return transfer::toResponse(
        checked->request, transfer::TransferError(transfer::Answer::TransferFailed, e.what()));
  }
}

std::unique_ptr<::grpc::Service> registerCorvane(::grpc::ServerBuilder& builder,
                                                 ::service::Corvane::Service* impl) {
  auto service = std::make_unique<TransferDispatch>(impl);
  builder.RegisterService(service.get());
  return service;
}

}  // namespace corvane::server
