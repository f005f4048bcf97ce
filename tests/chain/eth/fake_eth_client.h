/*
 * Stands in for a node so that code using EthClient runs without a network. A test sets the answer
 * fields, runs the code, then reads what was recorded. Every method that takes a Context records
 * the call first and then returns its field unchanged, so an answer holds for repeated calls until
 * the test replaces it. Nothing here is locked, so use it from one thread at a time.
 */
#pragma once
// A scripted EthClient for the builder and exchange tests: fixed answers per method,
// and a record of every call with the arguments and the Context it was given.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chain/eth/client.h"

namespace corvane::eth::testing {

// Converts to BigInt before multiplying; in int, 10 * 1000000000 would already overflow.
inline BigInt gwei(int n) { return BigInt(n) * 1000000000; }

class FakeEthClient : public EthClient {
 public:
  struct Call {
    std::string method;
    std::optional<Context::Clock::time_point> deadline;
  };

  // The defaults let each call succeed. Assign an error to a field to make that one call fail.
  Result<std::uint64_t> height = std::uint64_t{100};
  Result<BigInt> chain = BigInt(1);
  Result<Header> header = Header{gwei(10)};
  Result<BigInt> tip = gwei(2);
  Result<std::uint64_t> gas = std::uint64_t{21000};
  Result<std::uint64_t> nonce = std::uint64_t{7};
  Status sendResult;
  // eth_getTransactionByHash for any hash, eth_getTransactionReceipt by hash (not mined
  // when absent), eth_getTransactionCount at "latest".
  Result<bool> known = false;
  // Keyed by the exact hash string the caller passes; there is no change of letter case or prefix.
  std::map<std::string, Result<std::optional<Receipt>>> receipts;
  Result<std::uint64_t> mined = std::uint64_t{0};

  std::vector<Call> calls;
  // These keep the arguments of the latest call and stay empty if it was not made. sentCancelled
  // is also false when nothing was sent, so read it together with sent.
  std::optional<CallMsg> estimated;
  std::optional<Address> nonceOf;
  std::optional<Bytes> sent;
  bool sentCancelled = false;

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method);
    return out;
  }

  Result<std::uint64_t> blockNumber(const Context& ctx) override {
    record("eth_blockNumber", ctx);
    return height;
  }
  Result<BigInt> chainId(const Context& ctx) override {
    record("eth_chainId", ctx);
    return chain;
  }
  Result<Header> latestHeader(const Context& ctx) override {
    record("eth_getBlockByNumber", ctx);
    return header;
  }
  Result<BigInt> maxPriorityFeePerGas(const Context& ctx) override {
    record("eth_maxPriorityFeePerGas", ctx);
    return tip;
  }
  Result<std::uint64_t> estimateGas(const Context& ctx, const CallMsg& msg) override {
    record("eth_estimateGas", ctx);
    estimated = msg;
    return gas;
  }
  Result<std::uint64_t> pendingNonce(const Context& ctx, const Address& who) override {
    record("eth_getTransactionCount", ctx);
    nonceOf = who;
    return nonce;
  }
  Status sendRawTransaction(const Context& ctx, const Bytes& signedBinary) override {
    record("eth_sendRawTransaction", ctx);
    sent = signedBinary;
    sentCancelled = ctx.cancelled();
    return sendResult;
  }
  Result<bool> transactionKnown(const Context& ctx, const std::string&) override {
    record("eth_getTransactionByHash", ctx);
    return known;
  }
  Result<std::optional<Receipt>> transactionReceipt(const Context& ctx,
                                                    const std::string& txHash) override {
    record("eth_getTransactionReceipt", ctx);
    auto it = receipts.find(txHash);
    // A hash with no entry gives a success holding an empty optional, which differs from an error
    // stored in the map.
    return it == receipts.end() ? Result<std::optional<Receipt>>(std::optional<Receipt>())
                                : it->second;
  }
  Result<std::uint64_t> minedNonce(const Context& ctx, const Address&) override {
    // The suffix sets this call apart from pendingNonce in methods().
    record("eth_getTransactionCount latest", ctx);
    return mined;
  }
  void close() override {}

 private:
  // Runs before the answer is returned, so calls scripted to fail are listed too.
  void record(std::string method, const Context& ctx) {
    calls.push_back({std::move(method), ctx.deadline()});
  }
};

}  // namespace corvane::eth::testing
