/*
 * Serves a few calls of TRON's Wallet gRPC service with answers under the test's control. Each RPC
 * passes through enter(), which counts and records it, applies a configured failure and may hold
 * it; only when enter() returns nothing does the test's handler or the default answer follow.
 * Default transactions are built from the configured height and the current time. State lives in
 * FakeTronNode under mu_, which enter() locks itself, so RPC methods must not hold it when they
 * call enter().
 */
#include "fake_tron_node.h"

#include <thread>

#include "common/hash.h"
#include "common/hex.h"

namespace corvane::testsupport {

namespace {

// Limit used by enter(): a deadline further away than this is recorded as none, since gRPC gives
// calls without one a far-future time.
constexpr auto kFarFuture = std::chrono::hours(24 * 365 * 100);

// A TRON block id: the 8-byte big-endian height, then 24 bytes of hash.
std::string blockId(std::int64_t height) {
  std::string heightBytes(8, '\0');
  for (int i = 0; i < 8; ++i) {
    // Writes the lowest byte last: height 258 gives six zero bytes, then 1 and 2.
    heightBytes[7 - i] = static_cast<char>((static_cast<std::uint64_t>(height) >> (8 * i)) & 0xff);
  }
  // Hashing the height gives the same id each time for one height. The replace below overwrites
  // the first 8 of the 32 bytes, so the length does not change.
  Hash32 h = sha256(heightBytes);
  std::string id(h.begin(), h.end());
  id.replace(0, 8, heightBytes);
  return id;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void fillRaw(std::int64_t height, protocol::Transaction::raw* raw) {
  std::string id = blockId(height);
  // Bytes 6 and 7 of the id are the low 16 bits of the height: 70000 is 0x11170, which gives 0x11
  // 0x70. The next field takes the 8 bytes that follow the height.
  raw->set_ref_block_bytes(id.substr(6, 2));
  raw->set_ref_block_hash(id.substr(8, 8));
  // Read once, so the expiration is exactly 60 seconds after the timestamp.
  std::int64_t now = nowMs();
  raw->set_expiration(now + 60'000);
  raw->set_timestamp(now);
}

// Must come last, as the txid is a hash of the raw data and any later change to that would leave
// it stale.
void finish(protocol::TransactionExtention* reply) {
  reply->set_txid(FakeTronNode::txidOf(reply->transaction()));
  reply->mutable_result()->set_result(true);
}

}  // namespace

class FakeTronNode::Service final : public protocol::Wallet::Service {
 public:
  explicit Service(FakeTronNode* owner) : owner_(owner) {}

  grpc::Status GetNodeInfo(grpc::ServerContext* ctx, const protocol::EmptyMessage*,
                           protocol::NodeInfo* reply) override {
    // Called before the lock below. A held call therefore reports the height or text in force when
    // it is released, not when it arrived.
    if (auto s = owner_->enter(ctx, Method::GetNodeInfo)) return *s;
    std::lock_guard lock(owner_->mu_);
    // A set text is sent as it is, which lets a test serve one that does not parse.
    if (owner_->blockText_) {
      reply->set_block(*owner_->blockText_);
    } else {
      reply->set_block("Num:" + std::to_string(owner_->height_) +
                       ",ID:" + hexEncode(blockId(owner_->height_)));
    }
    return grpc::Status::OK;
  }

  grpc::Status CreateTransaction2(grpc::ServerContext* ctx, const protocol::TransferContract* req,
                                  protocol::TransactionExtention* reply) override {
    CreateHandler h;
    std::int64_t height = 0;
    {
      // Request, handler and height are taken before enter(), so a failed or held call still shows
      // in transfers(), and a held one is built with the height from its arrival.
      std::lock_guard lock(owner_->mu_);
      owner_->transfers_.push_back(*req);
      h = owner_->create_;
      height = owner_->height_;
    }
    if (auto s = owner_->enter(ctx, Method::CreateTransaction2)) return *s;
    if (h) return h(*req, reply);
    buildTransfer(height, *req, reply);
    return grpc::Status::OK;
  }

  grpc::Status TriggerContract(grpc::ServerContext* ctx, const protocol::TriggerSmartContract* req,
                               protocol::TransactionExtention* reply) override {
    TriggerHandler h;
    std::int64_t height = 0;
    {
      // Same order as for transfers: the call is recorded first and may fail afterwards.
      std::lock_guard lock(owner_->mu_);
      owner_->triggers_.push_back(*req);
      h = owner_->trigger_;
      height = owner_->height_;
    }
    if (auto s = owner_->enter(ctx, Method::TriggerContract)) return *s;
    if (h) return h(*req, reply);
    buildTrigger(height, *req, reply);
    return grpc::Status::OK;
  }

  grpc::Status BroadcastTransaction(grpc::ServerContext* ctx, const protocol::Transaction* req,
                                    protocol::Return* reply) override {
    BroadcastHandler h;
    {
      std::lock_guard lock(owner_->mu_);
      // Kept even when enter() goes on to fail the call, so broadcasts() lists attempts and not
      // just accepted transactions.
      owner_->broadcasts_.push_back(*req);
      h = owner_->broadcast_;
    }
    if (auto s = owner_->enter(ctx, Method::BroadcastTransaction)) return *s;
    if (h) return h(*req, reply);
    // The default accepts any transaction without looking at it.
    reply->set_result(true);
    return grpc::Status::OK;
  }

 private:
  FakeTronNode* owner_;
};

FakeTronNode::FakeTronNode() = default;
// Stops serving while the members that the RPC methods use still exist.
FakeTronNode::~FakeTronNode() { stop(); }

Status FakeTronNode::start(const std::string& addr) {
  // Each start gets a new Service; the script and the recordings stay in this object.
  return server_.start(addr, std::make_unique<Service>(this));
}

void FakeTronNode::stop() { server_.stop(); }
bool FakeTronNode::running() const { return server_.running(); }
std::string FakeTronNode::address() const { return server_.address(); }

void FakeTronNode::setHeight(std::int64_t height) {
  std::lock_guard lock(mu_);
  height_ = height;
}

std::int64_t FakeTronNode::height() const {
  std::lock_guard lock(mu_);
  return height_;
}

// Passing nullopt goes back to the text made from the height.
void FakeTronNode::setBlockText(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  blockText_ = std::move(text);
}

// Takes precedence over failMethod(). An OK status also cuts the call short, and the client gets
// an unfilled reply.
void FakeTronNode::failCalls(grpc::Status status) {
  std::lock_guard lock(mu_);
  failAll_ = std::move(status);
}

void FakeTronNode::failMethod(Method method, grpc::Status status) {
  std::lock_guard lock(mu_);
  failMethod_[method] = std::move(status);
}

// Handlers, block text and blocking are left as they are.
void FakeTronNode::clearFailures() {
  std::lock_guard lock(mu_);
  failAll_.reset();
  failMethod_.clear();
}

// Turning this off releases the held calls, which then go on to their usual answer.
void FakeTronNode::setBlocking(bool on) { blocking_ = on; }

void FakeTronNode::onCreateTransaction2(CreateHandler h) {
  std::lock_guard lock(mu_);
  create_ = std::move(h);
}

void FakeTronNode::onTriggerContract(TriggerHandler h) {
  std::lock_guard lock(mu_);
  trigger_ = std::move(h);
}

void FakeTronNode::onBroadcastTransaction(BroadcastHandler h) {
  std::lock_guard lock(mu_);
  broadcast_ = std::move(h);
}

int FakeTronNode::calls(Method method) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(method);
  // A method that was never called has no entry and counts as 0.
  return it == calls_.end() ? 0 : it->second;
}

std::vector<protocol::TransferContract> FakeTronNode::transfers() const {
  std::lock_guard lock(mu_);
  return transfers_;
}

std::vector<protocol::TriggerSmartContract> FakeTronNode::triggers() const {
  std::lock_guard lock(mu_);
  return triggers_;
}

std::vector<protocol::Transaction> FakeTronNode::broadcasts() const {
  std::lock_guard lock(mu_);
  return broadcasts_;
}

std::vector<FakeTronNode::CallSeen> FakeTronNode::callsSeen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// Returns the status to end the call with, or nullopt to let the RPC method go on.
std::optional<grpc::Status> FakeTronNode::enter(grpc::ServerContext* ctx, Method method) {
  CallSeen seen{method, std::chrono::system_clock::now(), std::nullopt, {}};
  if (auto d = ctx->deadline(); d < seen.arrived + kFarFuture) seen.deadline = d;
  for (const auto& [key, value] : ctx->client_metadata()) {
    // Keys and values are views into the call's memory without a terminating zero, so they are
    // copied by length to outlive the call.
    seen.metadata.emplace(std::string(key.data(), key.size()),
                          std::string(value.data(), value.size()));
  }
  std::optional<grpc::Status> failure;
  {
    std::lock_guard lock(mu_);
    ++calls_[method];
    seen_.push_back(std::move(seen));
    if (failAll_) {
      failure = failAll_;
    } else if (auto it = failMethod_.find(method); it != failMethod_.end()) {
      failure = it->second;
    }
  }
  // Comes before the blocking check, so a method set to fail does so at once even while blocking
  // is on.
  if (failure) return failure;
  if (blocking_) {
    ++blockedNow_;
    while (blocking_ && !ctx->IsCancelled() && !server_.stopping()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    --blockedNow_;
    // The loop has three ways out, so the cause is checked again: a cancelled call or a stop ends
    // in CANCELLED, while blocking switched off falls through to a normal answer.
    if (ctx->IsCancelled() || server_.stopping()) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "fake tron node: blocked call ended");
    }
  }
  return std::nullopt;
}

// Works from the height it is given and does not lock mu_. The contract is serialized into an Any
// field, whose type URL tells the reader how to decode the bytes.
void FakeTronNode::buildTransfer(std::int64_t height, const protocol::TransferContract& contract,
                                 protocol::TransactionExtention* reply) {
  auto* raw = reply->mutable_transaction()->mutable_raw_data();
  fillRaw(height, raw);
  auto* c = raw->add_contract();
  c->set_type(protocol::Transaction::Contract::TransferContract);
  c->mutable_parameter()->set_type_url("type.googleapis.com/protocol.TransferContract");
  c->mutable_parameter()->set_value(contract.SerializeAsString());
  finish(reply);
}

void FakeTronNode::buildTrigger(std::int64_t height, const protocol::TriggerSmartContract& contract,
                                protocol::TransactionExtention* reply) {
  auto* raw = reply->mutable_transaction()->mutable_raw_data();
  fillRaw(height, raw);
  auto* c = raw->add_contract();
  c->set_type(protocol::Transaction::Contract::TriggerSmartContract);
  c->mutable_parameter()->set_type_url("type.googleapis.com/protocol.TriggerSmartContract");
  c->mutable_parameter()->set_value(contract.SerializeAsString());
  // Over gRPC a full node leaves fee_limit unset; it also reports the energy estimate.
  reply->set_energy_used(13'000);
  // The energy figure lies outside the raw data, so it has no effect on the txid computed here.
  finish(reply);
}

// Hashes the raw data alone, so adding signatures does not change the id and a broadcast can be
// matched to the transaction built earlier. The result is 32 raw bytes, not hex.
std::string FakeTronNode::txidOf(const protocol::Transaction& tx) {
  Hash32 h = sha256(tx.raw_data().SerializeAsString());
  return std::string(h.begin(), h.end());
}

}  // namespace corvane::testsupport
