#include "common/bigint.h"

#include <algorithm>
#include <cstdint>
#include <map>

namespace corvane {

namespace {

// Texts up to this many digits are read left to right; longer ones are split in halves.
constexpr std::size_t kSplitDigits = 1000;

BigInt chunkedValue(std::string_view digits) {
  BigInt v = 0;
  for (std::size_t i = 0; i < digits.size();) {
    const std::size_t take = std::min<std::size_t>(18, digits.size() - i);
    std::uint64_t chunk = 0, scale = 1;
    for (std::size_t k = 0; k < take; ++k, scale *= 10) {
      chunk = chunk * 10 + static_cast<std::uint64_t>(digits[i + k] - '0');
    }
    v = v * scale + chunk;
    i += take;
  }
  return v;
}

// Read digit by digit, the work grows with the square of the length: minutes of one
// call's thread for an amount of a few megabytes. Joining halves with one multiplication
// (Karatsuba for long values) keeps such a text to about a second.
BigInt digitsValue(std::string_view digits, std::map<std::size_t, BigInt>& powers) {
  if (digits.size() <= kSplitDigits) return chunkedValue(digits);
  const std::size_t low = digits.size() / 2;
  const std::size_t high = digits.size() - low;
  auto power = powers.find(low);
  if (power == powers.end()) {
    power = powers.emplace(low, boost::multiprecision::pow(BigInt(10), static_cast<unsigned>(low)))
                .first;
  }
  return digitsValue(digits.substr(0, high), powers) * power->second +
         digitsValue(digits.substr(high), powers);
}

}  // namespace

std::optional<BigInt> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::map<std::size_t, BigInt> powers;
  BigInt v = digitsValue(text, powers);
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

const BigInt& maxUint256() {
  static const BigInt max = (BigInt(1) << 256) - 1;
  return max;
}

}  // namespace corvane
