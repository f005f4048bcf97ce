#pragma once
// A client of one TRON full node's Wallet service: one plaintext channel, a fresh
// per-call deadline (5 s in Corvane) independent of any caller, concurrent calls allowed.
// Failures read "rpc error: code = <Name> desc = <message>".

#include <chrono>
#include <memory>
#include <string>

#include "common/hex.h"
#include "common/result.h"
#include "tron/api.grpc.pb.h"

namespace corvane::tron {

class TronClient {
 public:
  virtual ~TronClient() = default;
  virtual Result<protocol::NodeInfo> getNodeInfo() = 0;
  virtual Result<protocol::TransactionExtention> createTransaction2(
      const protocol::TransferContract& contract) = 0;
  virtual Result<protocol::TransactionExtention> triggerContract(
      const protocol::TriggerSmartContract& contract) = 0;
  virtual Result<protocol::Return> broadcastTransaction(const protocol::Transaction& tx) = 0;
  // Used by the receipt tracker; a client without them fails each call.
  // The 32-byte id of a transaction in a block; an empty message while it is in none.
  virtual Result<protocol::TransactionInfo> getTransactionInfoById(const Bytes& txid);
  // The head block.
  virtual Result<protocol::BlockExtention> getNowBlock();
  // The transaction with this 32-byte id, pending or in a block; empty (no raw_data) when
  // the node does not know it. Clients that cannot ask fail.
  virtual Result<protocol::Transaction> getTransactionById(const Bytes& txid) {
    (void)txid;
    return fail("this tron client cannot look transactions up");
  }
  // Later calls fail.
  virtual void close() = 0;
};

inline constexpr std::chrono::milliseconds kTronCallTimeout{5000};

// The public full node an empty address opens: TronGrid's gRPC endpoint.
extern const std::string kDefaultTronEndpoint;

// Opens a client without waiting for the node; fails only for a target gRPC cannot use.
// An empty address opens kDefaultTronEndpoint.
[[nodiscard]] Result<std::shared_ptr<TronClient>> openTronClient(
    const std::string& address, std::chrono::milliseconds perCall = kTronCallTimeout);

}  // namespace corvane::tron
