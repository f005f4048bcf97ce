// The Ethereum client's readers of what a node (or an operator's address list) hands
// it: the IPC stream splitter, response objects and their results for each of its
// methods, and node addresses with their log form.

#include <cstddef>
#include <cstdint>
#include <string>

#include "chain/eth/client.h"
#include "chain/eth/jsonrpc.h"
#include "chain/eth/node_address.h"

namespace {

using namespace corvane;
using namespace corvane::eth;

// Answers every call with the fuzz input as the response body.
class CannedTransport : public JsonRpcTransport {
 public:
  explicit CannedTransport(std::string body) : body_(std::move(body)) {}
  Result<Json> roundTrip(const Context&, std::uint64_t, const std::string&) override {
    return parseResponse(body_);
  }
  void close() override {}

 private:
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  JsonStreamSplitter splitter;
  (void)splitter.feed(
      text, [](std::string_view v) { (void)dispatchMessage(v, [](std::uint64_t, Json) {}); });

  auto client = makeEthClient(std::make_unique<CannedTransport>(text));
  auto ctx = Context::background();
  (void)client->blockNumber(ctx);
  (void)client->latestHeader(ctx);
  (void)client->maxPriorityFeePerGas(ctx);
  (void)client->estimateGas(ctx, CallMsg{});
  (void)client->pendingNonce(ctx, Address{});
  (void)client->sendRawTransaction(ctx, Bytes{});
  (void)client->transactionKnown(ctx, "0x00");
  (void)client->transactionReceipt(ctx, "0x00");
  (void)client->minedNonce(ctx, Address{});

  (void)parseNodeAddress(text);
  (void)redactedUrl(text);
  return 0;
}
