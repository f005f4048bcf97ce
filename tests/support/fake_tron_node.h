#pragma once
// An in-process TRON full node for tests: a real gRPC server of the four Wallet calls on
// a loopback port, whose height and answers a test controls. By default it builds
// transactions as a full node does (reference block, expiration, timestamp, the packed
// contract, txid = SHA-256 of the encoded raw_data) and accepts every broadcast.
//
//   FakeTronNode node;
//   ASSERT_TRUE(node.start());          // 127.0.0.1, a free port
//   node.setHeight(250);
//   node.failCalls(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
//   node.stop(); ... node.start(node.address());   // same port again

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "support/restartable_server.h"
#include "tron/api.grpc.pb.h"

namespace corvane::testsupport {

class FakeTronNode {
 public:
  enum class Method { GetNodeInfo, CreateTransaction2, TriggerContract, BroadcastTransaction };

  using CreateHandler = std::function<grpc::Status(const protocol::TransferContract&,
                                                   protocol::TransactionExtention*)>;
  using TriggerHandler = std::function<grpc::Status(const protocol::TriggerSmartContract&,
                                                    protocol::TransactionExtention*)>;
  using BroadcastHandler =
      std::function<grpc::Status(const protocol::Transaction&, protocol::Return*)>;

  FakeTronNode();
  ~FakeTronNode();
  FakeTronNode(const FakeTronNode&) = delete;
  FakeTronNode& operator=(const FakeTronNode&) = delete;

  // Listens on `addr` ("HOST:PORT"; port 0 picks a free one). Fails if the address cannot
  // be bound or the node is already running.
  [[nodiscard]] Status start(const std::string& addr = "127.0.0.1:0");
  // Ends the server; calls in flight (blocked ones included) are cancelled. Safe when
  // stopped. Settings and records survive a restart.
  void stop();
  bool running() const;
  // "127.0.0.1:PORT" of the last start; stays valid after stop() for a restart.
  std::string address() const;

  // GetNodeInfo answers block "Num:<height>,ID:<64 hex digits>" (height 0 at first).
  void setHeight(std::int64_t height);
  std::int64_t height() const;
  // GetNodeInfo answers exactly this block text, whatever the height; nullopt goes back
  // to the height form.
  void setBlockText(std::optional<std::string> text);

  // Every call (of one method, or of all) fails with `status` until clearFailures().
  void failCalls(grpc::Status status);
  void failMethod(Method method, grpc::Status status);
  void clearFailures();

  // While on, every call waits until it is turned off, the caller's deadline passes or
  // the caller cancels, or the node stops.
  void setBlocking(bool on);
  // Number of calls waiting in a blocked state right now.
  int blockedNow() const { return blockedNow_.load(); }

  // Replace the default answers (nullptr restores them).
  void onCreateTransaction2(CreateHandler h);
  void onTriggerContract(TriggerHandler h);
  void onBroadcastTransaction(BroadcastHandler h);

  // What the node saw.
  int calls(Method method) const;
  std::vector<protocol::TransferContract> transfers() const;
  std::vector<protocol::TriggerSmartContract> triggers() const;
  std::vector<protocol::Transaction> broadcasts() const;
  struct CallSeen {
    Method method;
    std::chrono::system_clock::time_point arrived;
    std::optional<std::chrono::system_clock::time_point> deadline;
    std::multimap<std::string, std::string> metadata;
  };
  std::vector<CallSeen> callsSeen() const;

  // The default answers, for handlers that change only part of one.
  static void buildTransfer(std::int64_t height, const protocol::TransferContract& contract,
                            protocol::TransactionExtention* reply);
  static void buildTrigger(std::int64_t height, const protocol::TriggerSmartContract& contract,
                           protocol::TransactionExtention* reply);
  // SHA-256 of the encoded raw_data, as the node computes a txid.
  static std::string txidOf(const protocol::Transaction& tx);

 private:
  class Service;
  // Records the call; returns a non-OK status when it must fail (set or blocked).
  std::optional<grpc::Status> enter(grpc::ServerContext* ctx, Method method);

  mutable std::mutex mu_;
  RestartableServer server_{"fake tron node"};
  std::int64_t height_ = 0;
  std::optional<std::string> blockText_;
  std::optional<grpc::Status> failAll_;
  std::map<Method, grpc::Status> failMethod_;
  CreateHandler create_;
  TriggerHandler trigger_;
  BroadcastHandler broadcast_;
  std::map<Method, int> calls_;
  std::vector<protocol::TransferContract> transfers_;
  std::vector<protocol::TriggerSmartContract> triggers_;
  std::vector<protocol::Transaction> broadcasts_;
  std::vector<CallSeen> seen_;
  std::atomic<bool> blocking_{false};
  std::atomic<int> blockedNow_{0};
};

}  // namespace corvane::testsupport
