#pragma once
// The JSON-RPC 2.0 layer under EthClient: request objects, the reading of response
// objects, the value forms of Ethereum's JSON-RPC ("0x" quantities without leading zeros,
// lower-case addresses and byte strings), and the transport interface that http, ws and
// ipc implement.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "chain/eth/address.h"
#include "common/bigint.h"
#include "common/context.h"
#include "common/hex.h"
#include "common/result.h"

namespace corvane::eth {

using Json = nlohmann::ordered_json;

// What came back for a batch: one response object per id, in the order of the ids; or,
// with `refused` set, why the node (or a gateway before it) did not take the batch.
struct BatchReply {
  std::vector<Json> responses;
  std::string refused;
};

// Carries one request to the node and brings back the response object whose "id" is
// `id`. Implementations are safe for overlapping calls and stop when `ctx` is done.
class JsonRpcTransport {
 public:
  virtual ~JsonRpcTransport() = default;
  [[nodiscard]] virtual Result<Json> roundTrip(const Context& ctx, std::uint64_t id,
                                               const std::string& request) = 0;
  // Carries `batch`, the array of the requests with `ids`, as one message and waits for
  // every answer. Fails only as a round trip fails (no connection, deadline, closed);
  // an answer that is not the batch's is a reply with `refused` set. This one sends
  // nothing and refuses.
  [[nodiscard]] virtual Result<BatchReply> batchRoundTrip(const Context& ctx,
                                                          const std::vector<std::uint64_t>& ids,
                                                          const std::string& batch);
  // Releases the connection, if any; later round trips fail with "client is closed".
  virtual void close() = 0;
};

// The compact request text; "params" is left out when `params` is empty.
std::string requestText(std::uint64_t id, std::string_view method, const Json& params);

// The "result" member of a response object, or the failure it carries: the error
// member's "message" (or "json-rpc error <code>" when that is empty), or
// "JSON-RPC response has no result".
[[nodiscard]] Result<Json> responseResult(const Json& response);

// Parses one response text (an HTTP body). Fails unless it is one JSON object.
[[nodiscard]] Result<Json> parseResponse(std::string_view text);

// The response objects of a batch answer text (an HTTP body), one per id in the order of
// `ids`, whatever their order in the answer. Fails, saying why, unless the text is an
// array of objects each with one of `ids`, every id answered.
[[nodiscard]] Result<std::vector<Json>> readBatchAnswer(std::string_view text,
                                                        const std::vector<std::uint64_t>& ids);
// The same as a transport's reply: the responses, or the refusal with why.
BatchReply batchReplyOf(std::string_view text, const std::vector<std::uint64_t>& ids);

// Value forms written to the node.
std::string quantityText(const BigInt& value);  // "0x0", "0x1a"; value must be >= 0
std::string bytesText(std::span<const std::uint8_t> bytes);

// Value forms read from the node: prefix "0x" (x in either case), hex digits of either
// case, no leading zeros in quantities.
[[nodiscard]] Result<std::uint64_t> readUint64(const Json& v);
[[nodiscard]] Result<BigInt> readBig(const Json& v, unsigned maxBits = 256);
[[nodiscard]] Result<Bytes> readBytes(const Json& v);

// Splits a byte stream into the JSON values it carries, as an IPC connection delivers
// them (no separator between values; white space between them is skipped). Only objects
// and arrays are accepted at the top level.
class JsonStreamSplitter {
 public:
  // Feeds bytes; every complete value is passed to `emit` as its text. Fails on a byte
  // that cannot start a value or on a value larger than the limit.
  [[nodiscard]] Status feed(std::string_view bytes,
                            const std::function<void(std::string_view)>& emit);
  static constexpr std::size_t kMaxValue = 64u << 20;

 private:
  std::string buf_;
  int depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
};

// How a message read by dispatchMessage was made.
struct MessageShape {
  bool array = false;   // a batch array
  bool idless = false;  // it holds a response object without a numeric "id"
};

// Hands every response object in a message (one object, or the objects of a batch
// array) that carries a numeric "id" to `deliver`. Fails when the text is not JSON.
// A notification (an object with a "method") is no response.
[[nodiscard]] Result<MessageShape> dispatchMessage(
    std::string_view text, const std::function<void(std::uint64_t, Json)>& deliver);

}  // namespace corvane::eth
