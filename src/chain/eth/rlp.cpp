#include "chain/eth/rlp.h"

namespace corvane::eth::rlp {
namespace {

// The prefix for a payload of `length` bytes: offset + length below 56 bytes, else
// offset + 55 + the size of the big-endian length, then that length.
Bytes prefix(std::size_t length, std::uint8_t offset) {
  if (length < 56) return Bytes{static_cast<std::uint8_t>(offset + length)};
  Bytes len;
  for (std::size_t n = length; n > 0; n >>= 8) len.insert(len.begin(), n & 0xff);
  Bytes out{static_cast<std::uint8_t>(offset + 55 + len.size())};
  out.insert(out.end(), len.begin(), len.end());
  return out;
}

}  // namespace

Bytes encodeBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() == 1 && bytes[0] < 0x80) return Bytes{bytes[0]};
  Bytes out = prefix(bytes.size(), 0x80);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

Bytes encodeUint(const BigInt& value) { return encodeBytes(toBigEndian(value)); }

Bytes encodeUint(std::uint64_t value) {
  Bytes be;
  for (std::uint64_t n = value; n > 0; n >>= 8) be.insert(be.begin(), n & 0xff);
  return encodeBytes(be);
}

Bytes encodeList(std::span<const Bytes> encodedItems) {
  std::size_t total = 0;
  for (const auto& item : encodedItems) total += item.size();
  Bytes out = prefix(total, 0xc0);
  out.reserve(out.size() + total);
  for (const auto& item : encodedItems) out.insert(out.end(), item.begin(), item.end());
  return out;
}

}  // namespace corvane::eth::rlp
