/*
 * Puts a Chain behind gRPC: each service method asks the Chain and copies its answer into the
 * reply. DevNode::start builds the chain, the service and the server in that order, because each
 * later one uses the one before, and starts the block timer last. The timer thread and stop()
 * share stopping_ under mu_, with cv_ to end the wait early.
 */
#include "devnode.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "tron/api.grpc.pb.h"

namespace corvane::tron::devnode {

// A refusal travels inside the reply message, so these methods return an OK status even when the
// Chain says no. The service keeps a reference, so the Chain must outlive it.
class WalletService final : public protocol::Wallet::Service {
 public:
  explicit WalletService(Chain& chain) : chain_(chain) {}

  grpc::Status GetNodeInfo(grpc::ServerContext*, const protocol::EmptyMessage*,
                           protocol::NodeInfo* reply) override {
    *reply = chain_.nodeInfo();
    return grpc::Status::OK;
  }
  grpc::Status CreateTransaction2(grpc::ServerContext*, const protocol::TransferContract* request,
                                  protocol::TransactionExtention* reply) override {
    *reply = chain_.createTransaction(*request);
    return grpc::Status::OK;
  }
  grpc::Status TriggerContract(grpc::ServerContext*, const protocol::TriggerSmartContract* request,
                               protocol::TransactionExtention* reply) override {
    *reply = chain_.triggerContract(*request);
    return grpc::Status::OK;
  }
  grpc::Status BroadcastTransaction(grpc::ServerContext*, const protocol::Transaction* request,
                                    protocol::Return* reply) override {
    *reply = chain_.broadcast(*request);
    return grpc::Status::OK;
  }
  grpc::Status GetTransactionById(grpc::ServerContext*, const protocol::BytesMessage* request,
                                  protocol::Transaction* reply) override {
    const std::string& id = request->value();
    *reply = chain_.transactionById(Bytes(id.begin(), id.end()));
    return grpc::Status::OK;
  }
  grpc::Status GetTransactionInfoById(grpc::ServerContext*, const protocol::BytesMessage* request,
                                      protocol::TransactionInfo* reply) override {
    const std::string& id = request->value();
    *reply = chain_.transactionInfo(Bytes(id.begin(), id.end()));
    return grpc::Status::OK;
  }
  grpc::Status GetNowBlock2(grpc::ServerContext*, const protocol::EmptyMessage*,
                            protocol::BlockExtention* reply) override {
    *reply = chain_.nowBlock();
    return grpc::Status::OK;
  }

 private:
  Chain& chain_;
};

Result<std::unique_ptr<DevNode>> DevNode::start(NodeOptions options) {
  if (options.blockInterval.count() < 0) return fail("the block interval must not be negative");
  // The last colon splits host from port, so an address such as [::1]:0 keeps its inner colons; an
  // empty host or port is refused.
  auto colon = options.listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == options.listen.size()) {
    return fail(fmt::format("--listen {}: want HOST:PORT", quotedText(options.listen)));
  }
  auto chain = Chain::create(std::move(options.chain));
  if (!chain) return chain.error();

  std::unique_ptr<DevNode> node(new DevNode());
  node->chain_ = std::move(*chain);
  node->service_ = std::make_unique<WalletService>(*node->chain_);
  node->interval_ = options.blockInterval;

  grpc::ServerBuilder builder;
  // A second node on the same port must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // port_ is filled in by BuildAndStart, not here; for port 0 it receives the port actually
  // chosen, and address_ is built from it below.
  builder.AddListeningPort(options.listen, grpc::InsecureServerCredentials(), &node->port_);
  builder.RegisterService(node->service_.get());
  node->server_ = builder.BuildAndStart();
  if (!node->server_ || node->port_ == 0) {
    return fail(fmt::format("cannot listen on {}", options.listen));
  }
  node->address_ = fmt::format("{}:{}", options.listen.substr(0, colon), node->port_);
  // Started after the last step that can fail, so an error return leaves no running thread behind.
  if (node->interval_.count() > 0) {
    node->timer_ = std::thread([n = node.get()] { n->tick(); });
  }
  return node;
}

void DevNode::tick() {
  std::unique_lock lock(mu_);
  // wait_for returns false when the interval passes with stopping_ unset, which means a block is
  // due, and true once stop() has set it.
  while (!cv_.wait_for(lock, interval_, [this] { return stopping_; })) {
    chain_->produceBlock();
  }
}

void DevNode::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // mu_ is released by now: tick() must take it again to leave its wait, so joining under the lock
  // would deadlock.
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  if (server_) {
    // Calls in flight get a moment to finish; they are all short.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
  }
}

DevNode::~DevNode() { stop(); }

}  // namespace corvane::tron::devnode
