/*
 * Serves the Sealwright gRPC interface in the test process with answers the test can replace.
 * FakeSealwright holds the handlers and recordings under mu_, while the inner Service, made anew
 * for each start, only points back to it, so both survive a stop and restart. An RPC copies its
 * handler under the lock, releases the lock, then runs the copy or fills in a default reply.
 * Blocking handlers poll inside the call until it is cancelled or the server is stopping.
 */
#include "fake_sealwright.h"

#include <thread>

namespace corvane::testsupport {

namespace {
// gRPC reports a call without a deadline as a time point in the far future, so block() takes
// anything beyond a hundred years as no deadline. Added to the present time this still fits 64-bit
// nanoseconds: about 1.8e18 + 3.2e18, below 9.2e18.
constexpr auto kFarFuture = std::chrono::hours(24 * 365 * 100);

// The code is part of the reply body and separate from the RPC status: a reply with "404" still
// travels with grpc::Status::OK.
void fillKey(::service::KeyResponse* resp) {
  resp->set_code("200");
  resp->set_msg("success");
}
}  // namespace

class FakeSealwright::Service final : public ::service::Sealwright::Service {
 public:
  explicit Service(FakeSealwright* owner) : owner_(owner) {}

  // Has no handler slot and is not recorded, so a test cannot change this answer.
  grpc::Status CreateMnemonic(grpc::ServerContext*, const ::service::CreateMnemonicRequest*,
                              ::service::CreateMnemonicResponse* resp) override {
    resp->set_code("200");
    resp->set_msg("success");
    return grpc::Status::OK;
  }
  grpc::Status CreateKey(grpc::ServerContext* ctx, const ::service::CreateKeyRequest* req,
                         ::service::KeyResponse* resp) override {
    // The slot goes by reference and is first read under the lock in keyAnswer().
    return keyAnswer(ctx, owner_->createKey_, *req, resp);
  }
  grpc::Status GetIndex(grpc::ServerContext* ctx, const ::service::GetIndexRequest* req,
                        ::service::KeyResponse* resp) override {
    // h is a copy of its own, so a test may replace the handler while this call is running.
    if (auto h = seen(owner_->getIndexSeen_, *req, owner_->getIndex_)) return h(ctx, *req, resp);
    fillKey(resp);
    resp->set_network(req->network());
    resp->set_name("fake");
    resp->set_index(0);
    resp->set_address(req->address());
    return grpc::Status::OK;
  }
  grpc::Status GetAddress(grpc::ServerContext* ctx, const ::service::GetAddressRequest* req,
                          ::service::KeyResponse* resp) override {
    return keyAnswer(ctx, owner_->getAddress_, *req, resp);
  }
  grpc::Status Sign(grpc::ServerContext* ctx, const ::service::SignRequest* req,
                    ::service::SignResponse* resp) override {
    if (auto h = seen(owner_->signSeen_, *req, owner_->sign_)) return h(ctx, *req, resp);
    resp->set_code("200");
    resp->set_msg("success");
    resp->set_network(req->network());
    resp->set_sender(req->sender());
    resp->set_signedtx(req->tx());
    return grpc::Status::OK;
  }

 private:
  // Records `req` and hands back the handler the test set (empty: the default answer).
  template <class Request, class Handler>
  Handler seen(std::vector<Request>& requests, const Request& req, const Handler& handler) {
    // One lock covers both steps. The request is recorded before its handler runs, so a call that
    // is still blocked already shows in the recordings.
    std::lock_guard lock(owner_->mu_);
    requests.push_back(req);
    return handler;
  }

  // CreateKey and GetAddress: the test's handler, or "200" with the key that was named.
  template <class Request>
  grpc::Status keyAnswer(grpc::ServerContext* ctx, const KeyHandler& slot, const Request& req,
                         ::service::KeyResponse* resp) {
    KeyHandler h;
    {
      // Unlike seen(), this keeps no record of the request. The handler is not given the request
      // either, only the context and the reply.
      std::lock_guard lock(owner_->mu_);
      h = slot;
    }
    if (h) return h(ctx, resp);
    fillKey(resp);
    resp->set_network(req.network());
    resp->set_name(req.name());
    resp->set_index(req.index());
    return grpc::Status::OK;
  }

  // Not owned. It stays valid because the owner's destructor stops the server first.
  FakeSealwright* owner_;
};

FakeSealwright::FakeSealwright() = default;
// Must happen in the body: the handlers and recordings are declared after server_ and so are
// destroyed before it, while a running call could still use them.
FakeSealwright::~FakeSealwright() { stop(); }

Status FakeSealwright::start(const std::string& addr) {
  return server_.start(addr, std::make_unique<Service>(this));
}

void FakeSealwright::stop() { server_.stop(); }
bool FakeSealwright::running() const { return server_.running(); }
std::string FakeSealwright::address() const { return server_.address(); }
int FakeSealwright::port() const { return server_.port(); }

// Applies to calls that arrive later. An empty handler restores the default answer, as in the
// setters below.
void FakeSealwright::onGetIndex(GetIndexHandler h) {
  std::lock_guard lock(mu_);
  getIndex_ = std::move(h);
}
void FakeSealwright::onSign(SignHandler h) {
  std::lock_guard lock(mu_);
  sign_ = std::move(h);
}
void FakeSealwright::onCreateKey(KeyHandler h) {
  std::lock_guard lock(mu_);
  createKey_ = std::move(h);
}
void FakeSealwright::onGetAddress(KeyHandler h) {
  std::lock_guard lock(mu_);
  getAddress_ = std::move(h);
}

// The strings are captured by value, so the handler can outlive the arguments and be used for many
// calls. Name and index stay unset, unlike in the default answer.
FakeSealwright::GetIndexHandler FakeSealwright::answer(std::string code, std::string msg) {
  return [code = std::move(code), msg = std::move(msg)](grpc::ServerContext*,
                                                        const ::service::GetIndexRequest& req,
                                                        ::service::KeyResponse* resp) {
    resp->set_code(code);
    resp->set_msg(msg);
    resp->set_network(req.network());
    resp->set_address(req.address());
    return grpc::Status::OK;
  };
}

// The reply carries the given signedTx, not the request's tx, so leaving it out yields an empty
// one.
FakeSealwright::SignHandler FakeSealwright::signAnswer(std::string code, std::string msg,
                                                       std::string signedTx) {
  return
      [code = std::move(code), msg = std::move(msg), signedTx = std::move(signedTx)](
          grpc::ServerContext*, const ::service::SignRequest& req, ::service::SignResponse* resp) {
        resp->set_code(code);
        resp->set_msg(msg);
        resp->set_network(req.network());
        resp->set_sender(req.sender());
        resp->set_signedtx(signedTx);
        return grpc::Status::OK;
      };
}

// The reply is left untouched, so an OK status here gives a successful call with an empty reply.
FakeSealwright::GetIndexHandler FakeSealwright::getIndexStatus(grpc::Status status) {
  return [status](grpc::ServerContext*, const ::service::GetIndexRequest&,
                  ::service::KeyResponse*) { return status; };
}

FakeSealwright::SignHandler FakeSealwright::signStatus(grpc::Status status) {
  return [status](grpc::ServerContext*, const ::service::SignRequest&, ::service::SignResponse*) {
    return status;
  };
}

grpc::Status FakeSealwright::block(grpc::ServerContext* ctx) {
  // Raised before the wait, so a test can poll blockedNow() to learn that the call has arrived.
  ++blockedNow_;
  Blocked seen;
  auto d = ctx->deadline();
  seen.hadDeadline = d < std::chrono::system_clock::now() + kFarFuture;
  if (seen.hadDeadline) seen.deadline = d;
  // The second condition ends the call when the fake stops, even if its caller is still waiting.
  while (!ctx->IsCancelled() && !server_.stopping()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Also true when the deadline has passed. It is false if the loop ended for a stop and the call
  // was not yet cancelled.
  seen.cancelled = ctx->IsCancelled();
  {
    std::lock_guard lock(mu_);
    // Stored before the counter drops, so once blockedNow() is back at 0 the entry is in
    // blockedSeen().
    blocked_.push_back(seen);
  }
  --blockedNow_;
  return grpc::Status(grpc::StatusCode::CANCELLED, "fake sealwright: blocked call ended");
}

// The handler captures this fake and must not be used after it is gone.
FakeSealwright::GetIndexHandler FakeSealwright::blockGetIndex() {
  return [this](grpc::ServerContext* ctx, const ::service::GetIndexRequest&,
                ::service::KeyResponse*) { return block(ctx); };
}

FakeSealwright::SignHandler FakeSealwright::blockSign() {
  return [this](grpc::ServerContext* ctx, const ::service::SignRequest&, ::service::SignResponse*) {
    return block(ctx);
  };
}

std::vector<FakeSealwright::Blocked> FakeSealwright::blockedSeen() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

std::vector<::service::GetIndexRequest> FakeSealwright::getIndexRequests() const {
  std::lock_guard lock(mu_);
  return getIndexSeen_;
}

std::vector<::service::SignRequest> FakeSealwright::signRequests() const {
  std::lock_guard lock(mu_);
  return signSeen_;
}

}  // namespace corvane::testsupport
