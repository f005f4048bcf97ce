#pragma once
// The TronClient over a Wallet stub. openTronClient builds one over a real plaintext
// channel; tests build one over a gmock stub or a stub of an in-process server.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "chain/tron/client.h"

namespace corvane::tron {

// The text of every call made after close().
inline constexpr std::string_view kTronClientClosedText =
    "rpc error: code = Canceled desc = grpc: the client connection is closing";

class GrpcTronClient final : public TronClient {
 public:
  // Every call gets its own deadline of now + perCall, whatever the caller is doing.
  GrpcTronClient(std::shared_ptr<protocol::Wallet::StubInterface> stub,
                 std::chrono::milliseconds perCall);

  Result<protocol::NodeInfo> getNodeInfo() override;
  Result<protocol::TransactionExtention> createTransaction2(
      const protocol::TransferContract& contract) override;
  Result<protocol::TransactionExtention> triggerContract(
      const protocol::TriggerSmartContract& contract) override;
  Result<protocol::Return> broadcastTransaction(const protocol::Transaction& tx) override;
  Result<protocol::TransactionInfo> getTransactionInfoById(const Bytes& txid) override;
  Result<protocol::BlockExtention> getNowBlock() override;
  Result<protocol::Transaction> getTransactionById(const Bytes& txid) override;
  // Releases the stub (and with it the channel once in-flight calls are done); later
  // calls fail with kTronClientClosedText. Calls already running finish under their own
  // deadline rather than being cut off: a broadcast must not end with an unknown outcome
  // because the monitor swapped nodes.
  void close() override;

 private:
  // The stub for one call, or null after close().
  std::shared_ptr<protocol::Wallet::StubInterface> stub() const;

  mutable std::mutex mu_;
  std::shared_ptr<protocol::Wallet::StubInterface> stub_;
  std::chrono::milliseconds perCall_;
};

// Whether `address` is a target openTronClient accepts: host or host:port (host a DNS
// name, an IPv4 address or a bracketed IPv6 address; port 1-65535, gRPC's default when
// absent), or a gRPC target with one of
// the schemes dns:, ipv4:, ipv6:, unix:, unix-abstract:. Never whitespace, control
// characters or user-info.
[[nodiscard]] Status checkTronTarget(std::string_view address);

}  // namespace corvane::tron
