#pragma once
// The development node's chain: block height, balances and the rules a TRON full node
// applies when it builds and accepts TRX and TRC-20 transfers. No gRPC here, so the
// rules can be driven directly; DevNode (devnode.h) serves them. Safe for concurrent use.
//
// Deliberately simpler than a full node: no fees (bandwidth, energy, account creation),
// no multi-signature permissions, TRC-20 limited to transfer(address,uint256) on the
// configured contracts, and a token transfer the holder cannot cover is refused at
// broadcast (a full node would include it and revert).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bigint.h"
#include "common/hash.h"
#include "common/result.h"
#include "devnode_genesis.h"
#include "tron/api.pb.h"

namespace corvane::tron::devnode {

// One accepted transfer.
struct Applied {
  Bytes txid;
  std::string coin;  // "trx" or the token's symbol
  Bytes from, to;    // 21 bytes
  BigInt amount;
  std::int64_t feeLimit = 0;  // as the transaction carried it (0 when unset)
};

struct ChainOptions {
  std::int64_t startHeight = 1;
  // expiration = head block time + this.
  std::chrono::milliseconds expirationWindow{60000};
  std::vector<Token> tokens = defaultTokens();
  Genesis genesis;
  // Called (outside the lock) for each accepted transfer.
  std::function<void(const Applied&)> onApplied;
  // Called (outside the lock) for each refused broadcast: txid, the Return.
  std::function<void(const Bytes&, const protocol::Return&)> onRefused;
};

inline constexpr std::int64_t kMaxFeeLimit = 15'000'000'000;  // sun, a full node's cap
inline constexpr std::int64_t kMaxExpirationAheadMs = 24LL * 3600 * 1000;
inline constexpr std::size_t kMaxTransactionBytes = 500 * 1024;
inline constexpr std::int64_t kTaposRange = 65536;  // blocks a reference may lie back

class Chain {
 public:
  // Fails for token balances on a contract that is not a configured token.
  [[nodiscard]] static Result<std::unique_ptr<Chain>> create(ChainOptions options);

  // The node's clock in ms since the epoch: the system clock plus the offset moved by
  // advanceClock.
  std::int64_t nowMs() const;
  // Moves the node's clock (tests: let transactions expire without waiting).
  void advanceClock(std::chrono::milliseconds by);

  std::int64_t height() const;
  // Makes `height` the head block, produced now.
  void setHeight(std::int64_t height);
  // One more block, produced now (the block timer calls this).
  void produceBlock();
  // 8 bytes big-endian height, then 24 bytes of a hash of the height.
  std::array<std::uint8_t, 32> blockId(std::int64_t height) const;
  std::int64_t headBlockTimeMs() const;
  // GetNowBlock2: the head block's number and time.
  protocol::BlockExtention nowBlock() const;
  // GetTransactionInfoById: an accepted transaction goes into the block after the head at
  // its broadcast, and is reported once that block exists (this node charges no fee and
  // no energy); empty for an id never accepted, or while its block is still to come.
  protocol::TransactionInfo transactionInfo(const Bytes& txid) const;

  // "Num:<height>,ID:<64 hex>".
  protocol::NodeInfo nodeInfo() const;
  protocol::TransactionExtention createTransaction(const protocol::TransferContract& c) const;
  protocol::TransactionExtention triggerContract(const protocol::TriggerSmartContract& c) const;
  // Verifies and applies; the Return a full node would answer.
  protocol::Return broadcast(const protocol::Transaction& tx);

  // Read-only views for tests and the demo. Unknown accounts hold 0.
  [[nodiscard]] Result<std::int64_t> trxBalance(std::string_view address) const;
  [[nodiscard]] Result<BigInt> tokenBalance(std::string_view contract,
                                            std::string_view address) const;
  std::vector<Applied> applied() const;
  // An accepted transaction as it was broadcast; empty for an id never accepted, as a
  // full node answers GetTransactionById.
  protocol::Transaction transactionById(const Bytes& txid) const;

 private:
  explicit Chain(ChainOptions options);
  const Token* tokenAt(const Bytes& contract) const;
  // Stateless checks shared by building and broadcasting; an empty message when valid.
  std::string checkTransfer(const protocol::TransferContract& c) const;
  struct TokenCall {
    const Token* token = nullptr;
    Bytes to;
    BigInt amount;
  };
  Result<TokenCall> checkTrigger(const protocol::TriggerSmartContract& c) const;
  protocol::TransactionExtention build(protocol::Transaction::Contract contract) const;
  // Under the lock.
  protocol::Return broadcastLocked(const protocol::Transaction& tx, Applied& applied);

  ChainOptions options_;
  mutable std::mutex mu_;
  std::int64_t height_;
  std::int64_t headTimeMs_;
  std::atomic<std::int64_t> clockOffsetMs_{0};
  std::map<Bytes, std::int64_t> trx_;
  std::map<Bytes, std::map<Bytes, BigInt>> tokens_;
  std::set<Bytes> seen_;
  std::map<Bytes, std::int64_t> blockOf_;  // the block each accepted transaction is in
  std::vector<Applied> applied_;
  std::map<Bytes, protocol::Transaction> accepted_;
};

// The text form of a refusal for logs: "<CODE_NAME>: <message>".
std::string returnText(const protocol::Return& r);

}  // namespace corvane::tron::devnode
