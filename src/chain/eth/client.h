#pragma once
// A JSON-RPC client of one Ethereum node. Safe for overlapping calls from many threads;
// every call honours the Context's deadline and cancellation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chain/eth/address.h"
#include "common/bigint.h"
#include "common/context.h"
#include "common/hex.h"
#include "common/result.h"

namespace corvane::eth {

struct Header {
  std::optional<BigInt> baseFeePerGas;  // absent on chains without EIP-1559
};

// What eth_getTransactionReceipt says of a mined transaction.
struct Receipt {
  std::uint64_t blockNumber = 0;
  bool success = false;  // status 0x1; 0x0 is a reverted execution
  std::uint64_t gasUsed = 0;
  BigInt effectiveGasPrice = 0;  // wei per gas paid
};

// The eth_estimateGas call object: keys "data" (only when not empty), "from", "to",
// "value", in that order.
struct CallMsg {
  Address from{};
  std::optional<Address> to;
  BigInt value = 0;
  Bytes data;
};

// What a transfer's build reads from the node: eth_getBlockByNumber "latest",
// eth_maxPriorityFeePerGas, eth_estimateGas and eth_getTransactionCount "pending", each as
// its own call gives it. A read not made is nullopt.
struct DraftReads {
  std::optional<Result<Header>> header;
  std::optional<Result<BigInt>> tip;
  std::optional<Result<std::uint64_t>> gas;
  std::optional<Result<std::uint64_t>> nonce;
};

class EthClient {
 public:
  virtual ~EthClient() = default;
  virtual Result<std::uint64_t> blockNumber(const Context& ctx) = 0;    // eth_blockNumber
  virtual Result<BigInt> chainId(const Context& ctx) = 0;               // eth_chainId
  virtual Result<Header> latestHeader(const Context& ctx) = 0;          // eth_getBlockByNumber
  virtual Result<BigInt> maxPriorityFeePerGas(const Context& ctx) = 0;  // eth_maxPriorityFeePerGas
  virtual Result<std::uint64_t> estimateGas(const Context& ctx, const CallMsg& msg) = 0;
  virtual Result<std::uint64_t> pendingNonce(const Context& ctx, const Address& who) = 0;
  virtual Status sendRawTransaction(const Context& ctx, const Bytes& signedBinary) = 0;
  // The reads of one build under `ctx` (the pending nonce only when `wantNonce`, of
  // msg.from). Here they are made one after the other, and none after the first that
  // fails or after a header without a base fee, since either ends the build; a client
  // that sends them together makes them all. Which failure counts is the builder's call.
  virtual DraftReads draftReads(const Context& ctx, const CallMsg& msg, bool wantNonce);
  // eth_getTransactionByHash: whether the node has the transaction, pending or mined.
  // Clients that cannot ask fail.
  virtual Result<bool> transactionKnown(const Context& ctx, const std::string& txHash) {
    (void)ctx;
    (void)txHash;
    return fail("this eth client cannot look transactions up");
  }
  // Used by the receipt tracker; a client that does not speak them fails each call.
  // eth_getTransactionReceipt: nullopt while the transaction is not mined.
  virtual Result<std::optional<Receipt>> transactionReceipt(const Context& ctx,
                                                            const std::string& txHash);
  // eth_getTransactionCount at "latest": the transactions of `who` mined so far.
  virtual Result<std::uint64_t> minedNonce(const Context& ctx, const Address& who);
  // Shuts a WebSocket or IPC connection and waits for its reader; later calls fail with
  // "client is closed". Nothing to do for HTTP.
  virtual void close() = 0;
};

class JsonRpcTransport;

struct EthClientOptions {
  // draftReads as one JSON-RPC batch. A node that does not take it is asked one call at a
  // time from then on, logged once at warn.
  bool batch = false;
  // The node's address, for that log line (masked there).
  std::string address;
};

// The EthClient over any JSON-RPC transport; request ids count from 1 per client.
[[nodiscard]] std::shared_ptr<EthClient> makeEthClient(std::unique_ptr<JsonRpcTransport> transport,
                                                       EthClientOptions options = {});

// Dials by the address's scheme: http(s) (no connection made), ws(s) (connects), or a
// filesystem path (IPC, connects). Anything else fails. `batch` as in EthClientOptions.
[[nodiscard]] Result<std::shared_ptr<EthClient>> dialEthClient(const std::string& address,
                                                               bool batch = false);

// The address as it may appear in a log line: user-info password, path and query masked.
std::string redactedUrl(const std::string& address);

}  // namespace corvane::eth
