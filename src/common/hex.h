#pragma once
// Hexadecimal text <-> bytes. Encoding is always lower case and unprefixed; decoding
// takes either case and refuses a prefix, odd length or any non-hex character.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane {

using Bytes = std::vector<std::uint8_t>;

std::string hexEncode(std::span<const std::uint8_t> bytes);
inline std::string hexEncode(std::string_view bytes) {
  return hexEncode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
[[nodiscard]] Result<Bytes> hexDecode(std::string_view text);
// The value of one hex digit, or -1.
int hexDigit(char c);

inline std::string toString(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace corvane
