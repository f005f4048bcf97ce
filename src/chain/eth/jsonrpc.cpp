/*
 * Writes JSON-RPC requests and reads what comes back, reporting malformed input as a failed Result
 * instead of an exception. Single responses go through parseResponse and responseResult, batch
 * bodies through readBatchAnswer, which puts the responses in the order of the requests. For
 * stream connections, JsonStreamSplitter finds where each value ends and dispatchMessage parses a
 * message and routes its responses by id. Quantities and byte strings share hexBody for the prefix
 * check.
 */
#include "chain/eth/jsonrpc.h"

#include <optional>

namespace corvane::eth {

std::string requestText(std::uint64_t id, std::string_view method, const Json& params) {
  Json req;
  req["jsonrpc"] = "2.0";
  req["id"] = id;
  req["method"] = std::string(method);
  // Only a non-empty array is sent; an object or a scalar is left out just as an empty array is.
  if (params.is_array() && !params.empty()) req["params"] = params;
  // Replacement keeps a method name or parameter with invalid UTF-8 from throwing.
  return req.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Json> responseResult(const Json& response) {
  if (!response.is_object()) return fail("invalid JSON-RPC response: not an object");
  auto err = response.find("error");
  // A null error member counts as no error, and the result is read as usual.
  if (err != response.end() && !err->is_null()) {
    if (!err->is_object()) return fail("invalid JSON-RPC response: malformed error member");
    std::string message;
    auto m = err->find("message");
    if (m != err->end() && m->is_string()) message = m->get<std::string>();
    if (!message.empty()) return fail(message);
    std::string code = "0";
    auto c = err->find("code");
    // An error of {"code":-32000} with no message gives "json-rpc error -32000"; without a numeric
    // code the text ends in 0.
    if (c != err->end() && c->is_number()) code = c->dump();
    return fail("json-rpc error " + code);
  }
  auto res = response.find("result");
  // Only an absent member fails. A result of null is a success and comes back as JSON null.
  if (res == response.end()) return fail("JSON-RPC response has no result");
  return *res;
}

Result<Json> parseResponse(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value, which must be tested
  // before any other use.
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("invalid JSON-RPC response: not JSON");
  if (!v.is_object()) return fail("invalid JSON-RPC response: not an object");
  return v;
}

std::string quantityText(const BigInt& value) {
  if (value <= 0) return "0x0";
  std::string h = hexEncode(toBigEndian(value));
  // Two digits are written per byte, so a small top byte leaves a zero that quantities must not
  // have: 10 encodes as "0a" and becomes "0xa".
  if (h[0] == '0') h.erase(0, 1);
  return "0x" + h;
}

std::string bytesText(std::span<const std::uint8_t> bytes) { return "0x" + hexEncode(bytes); }

namespace {

// The hex digits after the prefix, or an error naming what is wrong.
Result<std::string_view> hexBody(const Json& v) {
  if (!v.is_string()) return fail("value is not a hex string");
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
    return fail("hex string without 0x prefix");
  }
  // The view points into the string inside `v`, so it is valid only while `v` lives unchanged.
  return std::string_view(s).substr(2);
}

}  // namespace

Result<BigInt> readBig(const Json& v, unsigned maxBits) {
  auto body = hexBody(v);
  if (!body) return body.error();
  std::string_view d = *body;
  if (d.empty()) return fail("empty hex number");
  // A lone "0" is the one number that may begin with zero.
  if (d.size() > 1 && d[0] == '0') return fail("hex number with leading zero digits");
  // The limit counts whole hex digits: 64 bits allow 16 and 256 bits allow 64. Checking it first
  // also bounds the work of the loop below.
  if (d.size() > (maxBits + 3) / 4)
    return fail("hex number > " + std::to_string(maxBits) + " bits");
  BigInt out = 0;
  for (char c : d) {
    int x = hexDigit(c);
    if (x < 0) return fail("invalid hex string");
    out = (out << 4) | x;
  }
  return out;
}

Result<std::uint64_t> readUint64(const Json& v) {
  // The 64-bit limit makes the conversion below lossless.
  auto b = readBig(v, 64);
  if (!b) return b.error();
  return b->convert_to<std::uint64_t>();
}

Result<Bytes> readBytes(const Json& v) {
  auto body = hexBody(v);
  if (!body) return body.error();
  if (body->size() % 2) return fail("hex string of odd length");
  auto bytes = hexDecode(*body);
  if (!bytes) return fail("invalid hex string");
  return bytes;
}

// Depth, string state and the partial value persist between calls, so input may be cut at any
// byte. Braces and brackets share one count without a check that their kinds match, so emitted
// text still has to be parsed.
Status JsonStreamSplitter::feed(std::string_view bytes,
                                const std::function<void(std::string_view)>& emit) {
  for (char c : bytes) {
    if (depth_ == 0) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c != '{' && c != '[') return fail("invalid JSON-RPC message: unexpected byte in stream");
      buf_.clear();
    }
    buf_.push_back(c);
    if (buf_.size() > kMaxValue) return fail("invalid JSON-RPC message: too large");
    // Brackets inside a string must not change the depth: in {"a":"}"} only the last brace ends
    // the value. An escape covers one character, which keeps \" from closing the string.
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString_ = true; break;
      case '{':
      case '[': ++depth_; break;
      case '}':
      case ']':
        if (--depth_ == 0) {
          // `emit` gets a view of buf_, which is cleared right after, so it must copy whatever it
          // keeps.
          emit(buf_);
          buf_.clear();
        }
        break;
      default: break;
    }
  }
  return {};
}

Result<MessageShape> dispatchMessage(std::string_view text,
                                     const std::function<void(std::uint64_t, Json)>& deliver) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("invalid JSON-RPC message: not JSON");
  MessageShape shape;
  shape.array = v.is_array();
  auto one = [&](Json& msg) {
    if (!msg.is_object()) {
      shape.idless = true;
      return;
    }
    auto id = msg.find("id");
    // Negative, fractional and string ids are treated like a missing one. An object with a
    // "method" is then skipped without setting idless.
    if (id == msg.end() || !id->is_number_unsigned()) {
      if (!msg.contains("method")) shape.idless = true;
      return;
    }
    // The id is read first because `id` points into `msg`, which the next line moves away.
    std::uint64_t n = id->get<std::uint64_t>();
    deliver(n, std::move(msg));
  };
  if (v.is_array()) {
    for (auto& m : v) one(m);
  } else {
    one(v);
  }
  return shape;
}

Result<BatchReply> JsonRpcTransport::batchRoundTrip(const Context&,
                                                    const std::vector<std::uint64_t>&,
                                                    const std::string&) {
  BatchReply reply;
  reply.refused = "this transport sends no batches";
  return reply;
}

BatchReply batchReplyOf(std::string_view text, const std::vector<std::uint64_t>& ids) {
  BatchReply reply;
  auto responses = readBatchAnswer(text, ids);
  if (!responses) {
    reply.refused = responses.error().message();
  } else {
    reply.responses = std::move(*responses);
  }
  return reply;
}

Result<std::vector<Json>> readBatchAnswer(std::string_view text,
                                          const std::vector<std::uint64_t>& ids) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("the answer is not JSON");
  if (!v.is_array()) return fail("the answer is not an array");
  std::vector<std::optional<Json>> slots(ids.size());
  for (auto& msg : v) {
    if (!msg.is_object()) return fail("the answer holds a value that is not an object");
    auto id = msg.find("id");
    if (id == msg.end() || !id->is_number_unsigned()) {
      return fail("the answer holds a response without an id");
    }
    const auto n = id->get<std::uint64_t>();
    // The position in `ids` picks the slot: for ids 7, 8 an answer in the order 8, 7 fills slot 1,
    // then slot 0. The ids must be distinct, since the search stops at the first match and a
    // repeated id would leave its later slot empty.
    std::size_t i = 0;
    while (i < ids.size() && ids[i] != n) ++i;
    if (i == ids.size()) return fail("the answer holds id " + std::to_string(n) + ", not asked");
    if (slots[i]) return fail("the answer holds id " + std::to_string(n) + " twice");
    slots[i] = std::move(msg);
  }
  std::vector<Json> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!slots[i]) return fail("the answer lacks id " + std::to_string(ids[i]));
    out.push_back(std::move(*slots[i]));
  }
  return out;
}

}  // namespace corvane::eth
