/*
 * Answers the two unary calls of the service and keeps protobuf decoding in its own hands.
 * CorvaneDispatch receives each request as raw bytes, decodes it, calls the matching method of the
 * implementation object and serializes the response. In Corvane, Transfer goes through transfer,
 * which adds timing when metrics are on, to answer, which runs the checks, calls the backend and
 * turns errors into a response. GetTransfer goes straight to the status backend. Corvane's members
 * are set at construction and only read afterwards, so calls can run in parallel without a lock
 * here.
 */
#include "server/service.h"

#include <grpcpp/impl/codegen/method_handler.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>

#include <exception>
#include <string>
#include <vector>

namespace corvane::server {

namespace {

// gRPC routes by this exact text, in the form /package.Service/Method, so it has to match what
// clients send.
constexpr const char* kTransferMethod = "/service.Corvane/Transfer";
constexpr const char* kGetTransferMethod = "/service.Corvane/GetTransfer";
constexpr const char* kUnmarshalError = "grpc: error unmarshalling request: ";

// The generated handlers decode the request themselves and answer an undecodable one with
// status Internal and protobuf's initialization error text, which is empty for proto3
// messages. This service takes the raw bytes instead, so the text says what happened.
class CorvaneDispatch final : public ::grpc::Service {
 public:
  // `impl` is not owned. Each add call ties one path to its message types and to the method that
  // answers it.
  explicit CorvaneDispatch(::service::Corvane::Service* impl) : impl_(impl) {
    add<::service::TransferRequest, ::service::TransferResponse>(
        kTransferMethod, "TransferRequest", "TransferResponse",
        &::service::Corvane::Service::Transfer);
    add<::service::GetTransferRequest, ::service::GetTransferResponse>(
        kGetTransferMethod, "GetTransferRequest", "GetTransferResponse",
        &::service::Corvane::Service::GetTransfer);
  }

 private:
  // Points to a member of the generated base class. Those methods are virtual, so calling through
  // it on impl_ reaches the override in the derived class.
  template <class Req, class Resp>
  using Method = ::grpc::Status (::service::Corvane::Service::*)(::grpc::ServerContext*, const Req*,
                                                                 Resp*);

  template <class Req, class Resp>
  void add(const char* path, const char* reqName, const char* respName, Method<Req, Resp> method) {
    // AddMethod takes ownership of the method object and, through it, of the handler. With
    // ByteBuffer as both message types, gRPC passes the bytes through without parsing them. The
    // handler keeps `this`, so the object must stay at the same address once built.
    AddMethod(new ::grpc::internal::RpcServiceMethod(
        path, ::grpc::internal::RpcMethod::NORMAL_RPC,
        new ::grpc::internal::RpcMethodHandler<CorvaneDispatch, ::grpc::ByteBuffer,
                                               ::grpc::ByteBuffer>(
            [reqName, respName, method](CorvaneDispatch* self, ::grpc::ServerContext* ctx,
                                        const ::grpc::ByteBuffer* in, ::grpc::ByteBuffer* out) {
              // The captured names are plain pointers; they stay valid because the constructor
              // passes string literals.
              return self->dispatch<Req, Resp>(ctx, in, out, reqName, respName, method);
            },
            this)));
  }

  template <class Req, class Resp>
  ::grpc::Status dispatch(::grpc::ServerContext* ctx, const ::grpc::ByteBuffer* in,
                          ::grpc::ByteBuffer* out, const char* reqName, const char* respName,
                          Method<Req, Resp> method) {
    Req req;
    if (auto st = decode(in, req, reqName); !st.ok()) return st;
    Resp resp;
    ::grpc::Status st = (impl_->*method)(ctx, &req, &resp);
    // A status other than OK goes back as it is, and `out` stays unset.
    if (!st.ok()) return st;
    std::string bytes;
    // Serializing can fail, for instance when the message exceeds protobuf's 2 GB limit.
    if (!resp.SerializeToString(&bytes)) {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                            std::string("grpc: error while marshaling: ") + respName);
    }
    ::grpc::Slice slice(std::move(bytes));
    ::grpc::ByteBuffer encoded(&slice, 1);
    out->Swap(&encoded);
    return ::grpc::Status::OK;
  }

  static ::grpc::Status decode(const ::grpc::ByteBuffer* in, google::protobuf::Message& req,
                               const char* name) {
    std::vector<::grpc::Slice> slices;
    if (in == nullptr || !in->Valid() || !in->Dump(&slices).ok()) {
      return ::grpc::Status(::grpc::StatusCode::INTERNAL,
                            std::string(kUnmarshalError) + "no request message");
    }
    std::string bytes;
    // A message may arrive in several slices, so they are joined before parsing: slices of 3 and 5
    // bytes become one string of 8. Empty input parses successfully as a proto3 message with
    // default fields, so it is left to the request checks rather than refused here.
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    if (!req.ParseFromString(bytes)) {
      return ::grpc::Status(
          ::grpc::StatusCode::INTERNAL,
          std::string(kUnmarshalError) + "invalid wire-format data for service." + name);
    }
    return ::grpc::Status::OK;
  }

  ::service::Corvane::Service* impl_;
};

}  // namespace

Corvane::Corvane(TransferBackend backend, StatusBackend status,
                 std::shared_ptr<admin::Metrics> metrics)
    : backend_(std::move(backend)), status_(std::move(status)), metrics_(std::move(metrics)) {}

::grpc::Status Corvane::Transfer(::grpc::ServerContext* context,
                                 const ::service::TransferRequest* request,
                                 ::service::TransferResponse* response) {
  *response = transfer(Context::fromServer(context), *request);
  return ::grpc::Status::OK;
}

::service::TransferResponse Corvane::transfer(const Context& ctx,
                                              ::service::TransferRequest req) const {
  // Without active metrics the call skips both the timer and the label copies.
  if (!metrics_ || !metrics_->enabled()) return answer(ctx, std::move(req));
  admin::TransferTimer timer(*metrics_);
  // The request is handed on; its labels are kept for the count.
  std::string network = req.network();
  std::string coin = req.coin();
  ::service::TransferResponse resp = answer(ctx, std::move(req));
  // The code is taken from the finished response, so refused requests and backend exceptions
  // caught in answer are counted under their own codes too.
  timer.finish(network, coin, resp.code());
  return resp;
}

::service::TransferResponse Corvane::answer(const Context& ctx,
                                            ::service::TransferRequest req) const {
  auto checked = transfer::checkRequest(req);
  // A refused request never reaches the backend. There is no checked request in this case, so the
  // response is built from the original one.
  if (!checked) return transfer::toResponse(req, checked.error());
  try {
    return transfer::toResponse(checked->request, backend_(ctx, *checked));
  } catch (const std::exception& e) {
    // The backend promises not to throw; should it, the caller still gets an answer.
    return transfer::toResponse(
        checked->request, transfer::TransferError(transfer::Answer::TransferFailed, e.what()));
  }
}

::grpc::Status Corvane::GetTransfer(::grpc::ServerContext*,
                                    const ::service::GetTransferRequest* request,
                                    ::service::GetTransferResponse* response) {
  // Tested up front because calling an empty std::function throws std::bad_function_call, which
  // the catch below would report as a failed transfer instead of an unsupported call.
  if (!status_) return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "GetTransfer");
  try {
    *response = status_(*request);
  } catch (const std::exception& e) {
    // Clearing first leaves only the code and message in the answer. The call itself still ends
    // with status OK, so clients have to read the code.
    response->Clear();
    response->set_code(std::string(transfer::codeOf(transfer::Answer::TransferFailed)));
    response->set_msg(e.what());
  }
  return ::grpc::Status::OK;
}

std::unique_ptr<::grpc::Service> registerCorvane(::grpc::ServerBuilder& builder,
                                                 ::service::Corvane::Service* impl) {
  // The builder keeps only a raw pointer to the service. Since the object lives on the heap,
  // returning the unique_ptr moves ownership without changing the address the builder holds.
  auto service = std::make_unique<CorvaneDispatch>(impl);
  builder.RegisterService(service.get());
  return service;
}

}  // namespace corvane::server
