/*
 * Speaks JSON-RPC to an Ethereum node over HTTP, WebSocket or IPC. A call takes a fresh id, sends
 * its request through the transport and passes the result to a reader that checks its form. The
 * reads needed for a draft travel as one batch where that is allowed; once a node refuses batches,
 * they go one by one through the base class instead. The id counter and the refusal flag are
 * atomics, so concurrent calls can share one client. dialEthClient chooses the transport from the
 * node's address.
 */
#include "chain/eth/client.h"

#include <atomic>

#include "chain/eth/http_transport.h"
#include "chain/eth/ipc_transport.h"
#include "chain/eth/jsonrpc.h"
#include "chain/eth/node_address.h"
#include "chain/eth/ws_transport.h"
#include "log/log.h"

namespace corvane::eth {

namespace {

// The header keys a valid block answer carries, with their forms.
enum class Form { Hash, Bloom, Big, U64, Bytes };
// A block answer lacking one of these keys is rejected, although headerOf keeps none of their
// values. baseFeePerGas is not listed because its absence is a case of its own, reported by the
// fee estimation.
constexpr std::pair<const char*, Form> kHeaderKeys[] = {
    {"parentHash", Form::Hash},       {"sha3Uncles", Form::Hash},   {"stateRoot", Form::Hash},
    {"transactionsRoot", Form::Hash}, {"receiptsRoot", Form::Hash}, {"logsBloom", Form::Bloom},
    {"difficulty", Form::Big},        {"number", Form::Big},        {"gasLimit", Form::U64},
    {"gasUsed", Form::U64},           {"timestamp", Form::U64},     {"extraData", Form::Bytes},
};

// Only the form is checked; the value read is dropped.
Status checkForm(const Json& v, Form form) {
  switch (form) {
    case Form::Hash:
    case Form::Bloom: {
      auto b = readBytes(v);
      if (!b) return b.error();
      // Sizes are compared in bytes but reported in hex digits: a 20-byte value where a hash
      // belongs reads "has length 40, want 64".
      std::size_t want = form == Form::Hash ? 32 : 256;
      if (b->size() != want)
        return fail("hex string has length " + std::to_string(b->size() * 2) + ", want " +
                    std::to_string(want * 2));
      return {};
    }
    case Form::Big: {
      auto b = readBig(v);
      if (!b) return b.error();
      return {};
    }
    case Form::U64: {
      auto b = readUint64(v);
      if (!b) return b.error();
      return {};
    }
    case Form::Bytes: {
      auto b = readBytes(v);
      if (!b) return b.error();
      return {};
    }
  }
  return {};
}

// The address as a log line shows it, with no user-info at all.
std::string withoutUserInfo(const std::string& address) {
  auto a = parseNodeAddress(address);
  if (a && a->hasUserInfo()) return redactedUrl(a->urlWithoutUserInfo());
  // An address that does not parse also ends here, so even malformed text is redacted before it is
  // logged.
  return redactedUrl(address);
}

// Owns its transport for life. Batching is a matter of speed only: both routes give the caller the
// same kind of DraftReads.
class RpcEthClient : public EthClient {
 public:
  RpcEthClient(std::unique_ptr<JsonRpcTransport> t, EthClientOptions options)
      : t_(std::move(t)), options_(std::move(options)) {}
  // Runs even after an explicit close(), so a transport must accept being closed twice.
  ~RpcEthClient() override { t_->close(); }

  Result<std::uint64_t> blockNumber(const Context& ctx) override {
    return uint64Of("eth_blockNumber", call(ctx, "eth_blockNumber", Json::array()));
  }

  Result<BigInt> chainId(const Context& ctx) override {
    return bigOf("eth_chainId", call(ctx, "eth_chainId", Json::array()));
  }

  Result<Header> latestHeader(const Context& ctx) override {
    return headerOf(call(ctx, "eth_getBlockByNumber", headerParams()));
  }

  Result<BigInt> maxPriorityFeePerGas(const Context& ctx) override {
    return bigOf("eth_maxPriorityFeePerGas", call(ctx, "eth_maxPriorityFeePerGas", Json::array()));
  }

  Result<std::uint64_t> estimateGas(const Context& ctx, const CallMsg& msg) override {
    return uint64Of("eth_estimateGas", call(ctx, "eth_estimateGas", estimateParams(msg)));
  }

  Result<std::uint64_t> pendingNonce(const Context& ctx, const Address& who) override {
    return uint64Of("eth_getTransactionCount",
                    call(ctx, "eth_getTransactionCount", pendingParams(who)));
  }

  DraftReads draftReads(const Context& ctx, const CallMsg& msg, bool wantNonce) override {
    // Relaxed order is enough because the flag only picks a route and guards no other data; a
    // thread that misses a fresh refusal merely tries one more batch.
    if (!options_.batch || batchRefused_.load(std::memory_order_relaxed)) {
      return EthClient::draftReads(ctx, msg, wantNonce);
    }
    // The whole run of ids is reserved in one step, so a concurrent call cannot take one from the
    // middle. With the counter at 7 and a nonce wanted, the batch uses 8 to 11 and the next call
    // gets 12.
    const std::uint64_t first = nextId_.fetch_add(wantNonce ? 4 : 3) + 1;
    // Keep this order equal to the order of the requests: the responses are read by position
    // below.
    std::vector<std::uint64_t> ids{first, first + 1, first + 2};
    std::string batch = "[" + requestText(first, "eth_getBlockByNumber", headerParams()) + "," +
                        requestText(first + 1, "eth_maxPriorityFeePerGas", Json::array()) + "," +
                        requestText(first + 2, "eth_estimateGas", estimateParams(msg));
    if (wantNonce) {
      ids.push_back(first + 3);
      batch += "," + requestText(first + 3, "eth_getTransactionCount", pendingParams(msg.from));
    }
    batch += "]";
    auto reply = t_->batchRoundTrip(ctx, ids, batch);
    DraftReads out;
    if (!reply) {
      // Nothing came back at all, as the first call alone would have found.
      out.header = reply.error();
      // The other reads stay unset, which is fine because estimateGas in the builder looks at the
      // header first and stops at its error.
      return out;
    }
    if (!reply->refused.empty()) {
      // The exchange lets only the first thread to see a refusal write the warning. Nothing clears
      // the flag, so this client stays with single calls until it is replaced.
      if (!batchRefused_.exchange(true)) {
        log::warn(log::serverLog(),
                  "eth node takes no JSON-RPC batch: estimation reads go one by one",
                  {{"rpc", withoutUserInfo(options_.address)}, {"err", reply->refused}});
      }
      // The retry runs under the same context, so the time the refused batch took counts against
      // its deadline.
      return EthClient::draftReads(ctx, msg, wantNonce);
    }
    auto& r = reply->responses;
    // Each response carries its own result or error. Unlike the one-by-one route, later reads may
    // be filled even though an earlier one failed, so callers must look at them in order.
    out.header = headerOf(responseResult(r[0]));
    out.tip = bigOf("eth_maxPriorityFeePerGas", responseResult(r[1]));
    out.gas = uint64Of("eth_estimateGas", responseResult(r[2]));
    if (wantNonce) out.nonce = uint64Of("eth_getTransactionCount", responseResult(r[3]));
    return out;
  }

  // The hash the node answers with is ignored; the pipeline computes it from the signed
  // transaction itself.
  Status sendRawTransaction(const Context& ctx, const Bytes& signedBinary) override {
    auto r = call(ctx, "eth_sendRawTransaction", Json::array({bytesText(signedBinary)}));
    if (!r) return r.error();
    return {};
  }

  // Has three outcomes: an error when the node's answer cannot be used, an empty optional when the
  // transaction has no mined receipt, and the receipt itself.
  Result<std::optional<Receipt>> transactionReceipt(const Context& ctx,
                                                    const std::string& txHash) override {
    auto r = call(ctx, "eth_getTransactionReceipt", Json::array({txHash}));
    if (!r) return r.error();
    if (r->is_null()) return std::optional<Receipt>();
    if (!r->is_object()) return fail("invalid result of eth_getTransactionReceipt: not an object");
    // A key that is missing and a key set to null are treated alike.
    auto field = [&](const char* key) -> Result<Json> {
      auto it = r->find(key);
      if (it == r->end() || it->is_null()) {
        return fail(std::string("invalid result of eth_getTransactionReceipt: no '") + key + "'");
      }
      return *it;
    };
    Receipt out;
    auto block = field("blockNumber");
    if (!block) return std::optional<Receipt>();  // some nodes answer pending receipts
    auto number = wrap("eth_getTransactionReceipt", readUint64(*block));
    if (!number) return number.error();
    out.blockNumber = *number;
    auto status = field("status");
    if (!status) return status.error();
    auto ok = wrap("eth_getTransactionReceipt", readUint64(*status));
    if (!ok) return ok.error();
    // 1 means the execution succeeded; 0 is a mined transaction that reverted, which still has a
    // block and used gas.
    out.success = *ok == 1;
    auto gas = field("gasUsed");
    if (!gas) return gas.error();
    auto used = wrap("eth_getTransactionReceipt", readUint64(*gas));
    if (!used) return used.error();
    out.gasUsed = *used;
    // The price may be absent and then keeps the Receipt's default, but one that is present and
    // unreadable fails the whole receipt.
    if (auto price = field("effectiveGasPrice"); price) {
      auto p = wrap("eth_getTransactionReceipt", readBig(*price));
      if (!p) return p.error();
      out.effectiveGasPrice = *p;
    }
    return std::optional<Receipt>(out);
  }

  Result<bool> transactionKnown(const Context& ctx, const std::string& txHash) override {
    auto r = call(ctx, "eth_getTransactionByHash", Json::array({txHash}));
    if (!r) return r.error();
    // Only an explicit null counts as not known. A failed call stays an error, and
    // EthChain::settle depends on that difference: on an error it keeps the nonce as used.
    if (r->is_null()) return false;
    if (!r->is_object()) return fail("invalid result of eth_getTransactionByHash: not an object");
    return true;
  }

  // Counts mined transactions only, where pendingNonce also counts waiting ones: with 5 mined and
  // 2 waiting, this gives 5 and pendingNonce 7.
  Result<std::uint64_t> minedNonce(const Context& ctx, const Address& who) override {
    auto r = call(ctx, "eth_getTransactionCount", Json::array({lowerText(who), "latest"}));
    if (!r) return r.error();
    return wrap("eth_getTransactionCount", readUint64(*r));
  }

  void close() override { t_->close(); }

 private:
  Result<Json> call(const Context& ctx, const char* method, const Json& params) {
    // fetch_add returns the old value, so ids start at 1.
    std::uint64_t id = nextId_.fetch_add(1) + 1;
    auto response = t_->roundTrip(ctx, id, requestText(id, method, params));
    if (!response) return response.error();
    return responseResult(*response);
  }

  // Adds the method name to a reading error only; errors from the transport or the node return
  // before this and keep their own text.
  template <class T>
  static Result<T> wrap(const char* method, Result<T> r) {
    if (!r) return fail(std::string("invalid result of ") + method + ": " + r.error().message());
    return r;
  }

  // The params and the reading of each draft read's result, whether it came alone or in
  // a batch.
  static Json headerParams() { return Json::array({"latest", false}); }
  static Json pendingParams(const Address& who) { return Json::array({lowerText(who), "pending"}); }
  // Nonce and fees are left out, since the estimate runs before they are settled. Empty data is
  // omitted, and so is a missing destination, which is how a contract creation is expressed.
  static Json estimateParams(const CallMsg& msg) {
    Json obj = Json::object();
    if (!msg.data.empty()) obj["data"] = bytesText(msg.data);
    obj["from"] = lowerText(msg.from);
    if (msg.to) obj["to"] = lowerText(*msg.to);
    obj["value"] = quantityText(msg.value);
    return Json::array({obj});
  }
  static Result<BigInt> bigOf(const char* method, const Result<Json>& r) {
    if (!r) return r.error();
    return wrap(method, readBig(*r));
  }
  static Result<std::uint64_t> uint64Of(const char* method, const Result<Json>& r) {
    if (!r) return r.error();
    return wrap(method, readUint64(*r));
  }
  static Result<Header> headerOf(const Result<Json>& r) {
    if (!r) return r.error();
    if (r->is_null()) return fail("not found");
    if (!r->is_object()) return fail("invalid result of eth_getBlockByNumber: not an object");
    for (const auto& [key, form] : kHeaderKeys) {
      auto it = r->find(key);
      if (it == r->end() || it->is_null()) {
        return fail(std::string("missing required field '") + key + "' for Header");
      }
      Status st = checkForm(*it, form);
      if (!st) {
        return fail("invalid result of eth_getBlockByNumber: field '" + std::string(key) +
                    "': " + st.error().message());
      }
    }
    Header h;
    // No base fee is not an error at this level: the field stays empty and the caller decides what
    // that means.
    auto fee = r->find("baseFeePerGas");
    if (fee != r->end() && !fee->is_null()) {
      auto b = readBig(*fee);
      if (!b) {
        return fail("invalid result of eth_getBlockByNumber: field 'baseFeePerGas': " +
                    b.error().message());
      }
      h.baseFeePerGas = *b;
    }
    return h;
  }

  std::unique_ptr<JsonRpcTransport> t_;
  const EthClientOptions options_;
  std::atomic<bool> batchRefused_{false};
  std::atomic<std::uint64_t> nextId_{0};
};

}  // namespace

// Makes the reads one at a time and stops at the first that leaves the draft impossible, including
// a header without a base fee. A read that was not reached stays unset, which is how the caller
// tells it from a failed one.
DraftReads EthClient::draftReads(const Context& ctx, const CallMsg& msg, bool wantNonce) {
  DraftReads r;
  r.header = latestHeader(ctx);
  // The first test looks at the Result inside the optional, which was set on the line before.
  if (!*r.header || !(*r.header)->baseFeePerGas) return r;
  r.tip = maxPriorityFeePerGas(ctx);
  if (!*r.tip) return r;
  r.gas = estimateGas(ctx, msg);
  if (!*r.gas || !wantNonce) return r;
  r.nonce = pendingNonce(ctx, msg.from);
  return r;
}

// The default is an error rather than an empty optional, which would read as a transaction not yet
// mined.
Result<std::optional<Receipt>> EthClient::transactionReceipt(const Context&, const std::string&) {
  return fail("eth_getTransactionReceipt is not supported by this client");
}
Result<std::uint64_t> EthClient::minedNonce(const Context&, const Address&) {
  return fail("eth_getTransactionCount is not supported by this client");
}

std::shared_ptr<EthClient> makeEthClient(std::unique_ptr<JsonRpcTransport> transport,
                                         EthClientOptions options) {
  return std::make_shared<RpcEthClient>(std::move(transport), std::move(options));
}

Result<std::shared_ptr<EthClient>> dialEthClient(const std::string& address, bool batch) {
  auto a = parseNodeAddress(address);
  if (!a) return a.error();
  // The address goes along only for the warning about refused batches.
  EthClientOptions options{batch, address};
  switch (a->transport) {
    case Transport::Http: return makeEthClient(makeHttpTransport(*a), std::move(options));
    case Transport::Ws: {
      // WebSocket and IPC can fail while dialling, and that error is returned at once; the HTTP
      // case has no such step here.
      auto t = dialWsTransport(*a);
      if (!t) return t.error();
      return makeEthClient(std::move(*t), std::move(options));
    }
    case Transport::Ipc: {
      auto t = dialIpcTransport(a->path);
      if (!t) return t.error();
      return makeEthClient(std::move(*t), std::move(options));
    }
  }
  return fail("no known transport");
}

}  // namespace corvane::eth
