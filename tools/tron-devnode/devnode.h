#pragma once
// DevNode: the development TRON node as a running gRPC server of the four Wallet calls
// over a Chain, with a timer that produces a block every interval. Tests start one
// in-process on a loopback port; main.cpp starts one from the command line.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"
#include "devnode_chain.h"

namespace grpc {
class Server;
}

namespace corvane::tron::devnode {

class WalletService;

struct NodeOptions {
  // HOST:PORT; port 0 picks a free one.
  std::string listen = "127.0.0.1:0";
  // One block per interval; 0 stops the timer (the height then moves only by setHeight).
  std::chrono::milliseconds blockInterval{3000};
  ChainOptions chain;
};

class DevNode {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DevNode>> start(NodeOptions options);
  ~DevNode();
  DevNode(const DevNode&) = delete;
  DevNode& operator=(const DevNode&) = delete;

  // "HOST:PORT" with the port actually bound.
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  Chain& chain() { return *chain_; }

  // Stops the timer and the server; idempotent.
  void stop();

 private:
  DevNode() = default;
  void tick();

  std::unique_ptr<Chain> chain_;
  std::unique_ptr<WalletService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
  int port_ = 0;
  std::chrono::milliseconds interval_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace corvane::tron::devnode
