// The exchange JSON of an Ethereum transaction: what Sealwright signs and returns.

#include "chain/eth/exchange.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "chain/eth/address.h"
#include "common/bigint.h"
#include "common/hex.h"

namespace corvane::eth {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Leading zero digits are cut because readQuantity refuses them: 256 encodes as "0100" and comes
// out as "0x100". Zero leaves no nonzero digit to find, whether its encoding is empty or zero
// bytes, so it is written as "0x0".
std::string quantity(const BigInt& v) {
  std::string digits = hexEncode(toBigEndian(v));
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0x0" : "0x" + digits.substr(first);
}

// No zero case is needed here, since fmt prints 0 as a single digit.
std::string quantity(std::uint64_t v) { return fmt::format("0x{:x}", v); }

// Unlike a quantity, this keeps leading zeros, so the byte length survives; an empty span gives
// "0x", which readBytes takes back as empty.
std::string byteString(std::span<const std::uint8_t> b) { return "0x" + hexEncode(b); }

// The secp256k1 group order.
const BigInt& curveOrder() {
  // Built on the first call and shared afterwards; initialization of a local static is
  // thread-safe. The decode result is dereferenced unchecked because the literal is valid hex of
  // even length.
  static const BigInt n =
      fromBigEndian(*hexDecode("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"));
  return n;
}

// The digits after a "0x" or "0X" prefix, or an error text.
Result<std::string_view> hexBody(const json& value) {
  if (!value.is_string()) return fail("value is not a string");
  // The view points into the string held by `value`, so the result of hexBody is usable only while
  // that JSON value lives unchanged. A copy taken here would leave the view dangling.
  std::string_view text = value.get_ref<const std::string&>();
  if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return fail("hex string without 0x prefix");
  }
  // What remains may be empty: "0x" passes here, and each caller decides whether that is
  // acceptable.
  text.remove_prefix(2);
  for (char c : text) {
    if (hexDigit(c) < 0) return fail("invalid hex string");
  }
  return text;
}

// A quantity of at most `bits` bits: hex digits without leading zeros ("0x0" for zero).
Result<BigInt> readQuantity(const json& value, unsigned bits) {
  auto body = hexBody(value);
  if (!body) return body.error();
  if (body->empty()) return fail("empty hex string");
  // The size test lets the single digit of "0x0" through, while "0x00" and "0x01" fail.
  if (body->size() > 1 && (*body)[0] == '0') return fail("hex number with leading zero digits");
  // With leading zeros gone, the digit count bounds the value: 64 bits allow 16 digits, at most
  // 2^64 - 1. The casts to std::uint64_t in unmarshalJEthTx rely on this.
  if (body->size() > bits / 4) return fail(fmt::format("hex number > {} bits", bits));
  BigInt v = 0;
  // Digits are folded in from the most significant: "1f" gives 1, then 1 * 16 + 15 = 31.
  for (char c : *body) v = v * 16 + hexDigit(c);
  return v;
}

Result<Bytes> readFixed(const json& value, std::size_t size) {
  auto body = hexBody(value);
  if (!body) return body.error();
  // Two digits per byte, so an address of 20 bytes needs exactly 40 digits; shorter text is
  // refused and not padded.
  if (body->size() != 2 * size) return fail(fmt::format("hex string must hold {} bytes", size));
  return hexDecode(*body);
}

Result<Bytes> readBytes(const json& value) {
  auto body = hexBody(value);
  if (!body) return body.error();
  if (body->size() % 2 != 0) return fail("hex string of odd length");
  return hexDecode(*body);
}

// Copies the whole of `b`, so `b` must hold no more than N bytes. Callers meet this by passing the
// result of readFixed for the same size.
template <std::size_t N>
std::array<std::uint8_t, N> toArray(const Bytes& b) {
  std::array<std::uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

Error formError(std::string_view key, const Error& e) {
  return fail(fmt::format("invalid '{}' in transaction: {}", key, e.message()));
}

// An empty list is valid, and so is an entry with no storage keys. Order and duplicates are kept
// as given, and the first bad entry fails the whole list.
Result<std::vector<AccessTuple>> readAccessList(const json& value) {
  if (!value.is_array()) return fail("value is not a list");
  std::vector<AccessTuple> list;
  for (const auto& entry : value) {
    if (!entry.is_object()) return fail("access list entry is not an object");
    auto address = entry.find("address");
    if (address == entry.end() || address->is_null()) {
      return fail("missing required field 'address' for AccessTuple");
    }
    auto keys = entry.find("storageKeys");
    if (keys == entry.end() || keys->is_null()) {
      return fail("missing required field 'storageKeys' for AccessTuple");
    }
    AccessTuple tuple;
    auto a = readFixed(*address, 20);
    // The prefix nests inside the one from formError: "invalid 'accessList' in transaction:
    // address: hex string must hold 20 bytes".
    if (!a) return fail("address: " + a.error().message());
    tuple.address = toArray<20>(*a);
    if (!keys->is_array()) return fail("storageKeys: value is not a list");
    for (const auto& key : *keys) {
      auto k = readFixed(key, 32);
      if (!k) return fail("storageKeys: " + k.error().message());
      tuple.storageKeys.push_back(toArray<32>(*k));
    }
    list.push_back(std::move(tuple));
  }
  return list;
}

// Every key of the form that is present and not null, read by its value form.
struct Read {
  // Optionals keep a missing key apart from a zero value, which the required-field check in
  // unmarshalJEthTx depends on.
  std::optional<BigInt> type, chainId, nonce, gas, gasPrice, maxPriorityFeePerGas, maxFeePerGas,
      value, v, r, s, yParity;
  std::optional<Address> to;
  std::optional<Bytes> input;
  std::optional<std::vector<AccessTuple>> accessList;
};

// Stops at the first malformed key, in the order of the checks below and not of the JSON text.
// Optional keys are held to their form too, so a malformed gasPrice fails the read.
Result<Read> readForms(const json& obj) {
  Read out;
  // The returned pointer refers into `obj`; null and absent both give nullptr.
  auto present = [&](const char* key) -> const json* {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  };
  // Pointers to members let one loop fill the fields. The width given for a key is the limit
  // readQuantity enforces, so nonce and gas must stay at 64 for their later casts.
  struct Quantity {
    const char* key;
    unsigned bits;
    std::optional<BigInt> Read::*field;
  } const quantities[] = {
      {"type", 64, &Read::type},
      {"chainId", 256, &Read::chainId},
      {"nonce", 64, &Read::nonce},
      {"gas", 64, &Read::gas},
      {"gasPrice", 256, &Read::gasPrice},
      {"maxPriorityFeePerGas", 256, &Read::maxPriorityFeePerGas},
      {"maxFeePerGas", 256, &Read::maxFeePerGas},
      {"value", 256, &Read::value},
      {"v", 256, &Read::v},
      {"r", 256, &Read::r},
      {"s", 256, &Read::s},
      {"yParity", 64, &Read::yParity},
  };
  for (const auto& q : quantities) {
    if (const json* v = present(q.key)) {
      auto n = readQuantity(*v, q.bits);
      if (!n) return formError(q.key, n.error());
      out.*q.field = std::move(*n);
    }
  }
  if (const json* v = present("to")) {
    auto a = readFixed(*v, 20);
    if (!a) return formError("to", a.error());
    out.to = toArray<20>(*a);
  }
  if (const json* v = present("input")) {
    auto b = readBytes(*v);
    if (!b) return formError("input", b.error());
    out.input = std::move(*b);
  }
  if (const json* v = present("accessList")) {
    auto list = readAccessList(*v);
    if (!list) return formError("accessList", list.error());
    out.accessList = std::move(*list);
  }
  // Checked for form only; Read carries no hash onward.
  if (const json* v = present("hash")) {
    auto h = readFixed(*v, 32);
    if (!h) return formError("hash", h.error());
  }
  return out;
}

}  // namespace

// Uses ordered_json because the default json type would sort the keys by name. Exceptions from
// building or dumping the JSON become a failed Result.
Result<std::string> marshalJEthTx(const EthTx& tx) {
  try {
    ordered_json access = ordered_json::array();
    for (const auto& tuple : tx.accessList) {
      ordered_json keys = ordered_json::array();
      for (const auto& key : tuple.storageKeys) keys.push_back(byteString(key));
      // A braced list of pairs that each start with a string becomes a JSON object, not a nested
      // array.
      access.push_back({{"address", lowerText(tuple.address)}, {"storageKeys", keys}});
    }
    ordered_json j;
    j["type"] = "0x2";
    j["chainId"] = quantity(tx.chainId);
    j["nonce"] = quantity(tx.nonce);
    // Without a recipient the key stays, with null as its value; readForms takes null as absent,
    // so the empty optional survives a round trip.
    j["to"] = tx.to ? ordered_json(lowerText(*tx.to)) : ordered_json(nullptr);
    j["gas"] = quantity(tx.gas);
    j["gasPrice"] = nullptr;
    j["maxPriorityFeePerGas"] = quantity(tx.maxPriorityFeePerGas);
    j["maxFeePerGas"] = quantity(tx.maxFeePerGas);
    j["value"] = quantity(tx.value);
    j["input"] = byteString(tx.data);
    j["accessList"] = std::move(access);
    j["v"] = quantity(tx.v);
    j["r"] = quantity(tx.r);
    j["s"] = quantity(tx.s);
    // For a v of 0 or 1 this repeats v, as the reader's comparison of the two requires.
    j["yParity"] = quantity(static_cast<std::uint64_t>(tx.v & 0xffffffffffffffffULL));
    j["hash"] = byteString(txHash(tx));
    // dump() without an indent gives compact text. The hex has no "0x" prefix, unlike the values
    // inside it.
    return hexEncode(j.dump());
  } catch (const std::exception& e) {
    return fail(std::string("cannot write transaction JSON: ") + e.what());
  }
}

Result<EthTx> unmarshalJEthTx(std::string_view text) {
  auto bytes = hexDecode(text);
  if (!bytes) return fail("invalid exchange text: " + bytes.error().message());
  json obj;
  try {
    obj = json::parse(bytes->begin(), bytes->end());
  } catch (const std::exception& e) {
    return fail(std::string("invalid transaction JSON: ") + e.what());
  }
  if (!obj.is_object()) return fail("invalid transaction JSON: not an object");

  auto read = readForms(obj);
  if (!read) return read.error();
  // A missing type counts as 0, so it is refused below as type 0x0.
  const BigInt type = read->type.value_or(0);
  // Must come before the message below, whose narrowing cast then sees only 0, 1 or 3.
  if (type > 3) return fail("transaction type not supported");
  if (type != 2) {
    return fail(fmt::format(
        "transaction type 0x{:x} is not accepted: only EIP-1559 (0x2) transactions are signed "
        "for Corvane",
        static_cast<unsigned>(type)));
  }

  // The rows point into `read`, and their order decides which missing field is reported first. The
  // nullptr row stands for input, which is Bytes and cannot share the BigInt pointer type. The
  // unchecked dereferences further down depend on these rows.
  struct Required {
    const std::optional<BigInt>* field;
    const char* message;
  } const required[] = {
      {&read->chainId, "missing required field 'chainId' in transaction"},
      {&read->nonce, "missing required field 'nonce' in transaction"},
      {&read->gas, "missing required field 'gas' for txdata"},
      {&read->maxPriorityFeePerGas, "missing required field 'maxPriorityFeePerGas' for txdata"},
      {&read->maxFeePerGas, "missing required field 'maxFeePerGas' for txdata"},
      {&read->value, "missing required field 'value' in transaction"},
      {nullptr, "missing required field 'input' in transaction"},
      {&read->v, "missing required field 'v' in transaction"},
      {&read->r, "missing required field 'r' in transaction"},
      {&read->s, "missing required field 's' in transaction"},
  };
  for (const auto& req : required) {
    bool missing = req.field ? !req.field->has_value() : !read->input.has_value();
    if (missing) return fail(req.message);
  }

  EthTx tx;
  tx.chainId = *read->chainId;
  tx.nonce = static_cast<std::uint64_t>(*read->nonce);
  tx.to = read->to;
  tx.gas = static_cast<std::uint64_t>(*read->gas);
  tx.maxPriorityFeePerGas = *read->maxPriorityFeePerGas;
  tx.maxFeePerGas = *read->maxFeePerGas;
  tx.value = *read->value;
  tx.data = std::move(*read->input);
  if (read->accessList) tx.accessList = std::move(*read->accessList);
  tx.v = *read->v;
  tx.r = *read->r;
  tx.s = *read->s;

  // yParity may be left out, but when present it must agree with v: yParity 1 with v 0 fails.
  if (read->yParity) {
    if (*read->yParity != 0 && *read->yParity != 1) return fail("'yParity' field must be 0 or 1");
    if (*read->yParity != tx.v) return fail("'v' and 'yParity' fields do not match");
    tx.v = *read->yParity;
  }

  // Has to precede the range check, which would refuse a zero r. Only all three zero count as
  // unsigned: v 1 with r and s zero goes on and fails below.
  if (tx.v == 0 && tx.r == 0 && tx.s == 0) return tx;
  // Tested ahead of the general v check so that 27 and 28 get their own message.
  if (tx.v == 27 || tx.v == 28) return fail("invalid transaction v, r, s values");
  if (tx.v != 0 && tx.v != 1) {
    return fail("transaction type does not supported EIP-155 protected signatures");
  }
  const BigInt& n = curveOrder();
  // Both r and s must lie between 1 and n - 1.
  if (tx.r < 1 || tx.r >= n || tx.s < 1 || tx.s >= n) {
    return fail("invalid transaction v, r, s values");
  }
  return tx;
}

}  // namespace corvane::eth
