// A node's answer to a batch of a transfer's estimation reads: the reader that matches
// the responses to their ids, and the client's reading of each matched response (for a
// build with and without the nonce read), as an HTTP body gives them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/eth/builder.h"
#include "chain/eth/client.h"
#include "chain/eth/jsonrpc.h"
#include "log/log.h"

namespace {

using namespace corvane;
using namespace corvane::eth;

// Answers every batch with the fuzz input as the body, read as the HTTP transport reads
// it; single calls (the fallback) with the input as one response.
class CannedBatchTransport : public JsonRpcTransport {
 public:
  explicit CannedBatchTransport(std::string body) : body_(std::move(body)) {}
  Result<Json> roundTrip(const Context&, std::uint64_t, const std::string&) override {
    return parseResponse(body_);
  }
  Result<BatchReply> batchRoundTrip(const Context&, const std::vector<std::uint64_t>& ids,
                                    const std::string&) override {
    return batchReplyOf(body_, ids);
  }
  void close() override {}

 private:
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The refusal's warn line would be written for nearly every input.
  static const bool quiet = (log::setAllLevels(log::Level::Error), true);
  (void)quiet;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)readBatchAnswer(text, {1, 2, 3, 4});
  (void)readBatchAnswer(text, {});

  // Ids count from 1 per client: the first build's batch is 1-4, a managed-nonce build
  // on a fresh client 1-3.
  for (bool wantNonce : {true, false}) {
    auto client = makeEthClient(std::make_unique<CannedBatchTransport>(text),
                                EthClientOptions{true, "http://127.0.0.1:8545"});
    EthTx draft;
    draft.to = Address{};
    std::optional<std::uint64_t> nonce;
    if (!wantNonce) nonce = 9;
    (void)estimateGas(*client, Address{}, draft, nonce);
  }
  return 0;
}
