#include "common/bigint.h"

namespace corvane {

std::optional<BigInt> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  BigInt v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? BigInt(-v) : v;
}

Bytes toBigEndian(const BigInt& value) {
  Bytes out;
  if (value <= 0) return out;
  boost::multiprecision::export_bits(value, std::back_inserter(out), 8, true);
  return out;
}

std::optional<Bytes> toBigEndian(const BigInt& value, std::size_t width) {
  if (value < 0) return std::nullopt;
  Bytes raw = toBigEndian(value);
  if (raw.size() > width) return std::nullopt;
  Bytes out(width - raw.size(), 0);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

BigInt fromBigEndian(std::span<const std::uint8_t> bytes) {
  BigInt v = 0;
  if (!bytes.empty()) boost::multiprecision::import_bits(v, bytes.begin(), bytes.end(), 8, true);
  return v;
}

}  // namespace corvane
