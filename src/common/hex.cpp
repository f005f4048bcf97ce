/*
 * Converts bytes to hex text and back, two characters per byte with the high nibble first;
 * decoding stops at the first bad character and returns no partial bytes.
 */
#include "common/hex.h"

#include <fmt/format.h>

namespace corvane {

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0)
    return fail(fmt::format("odd length hex string ({} characters)", text.size()));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    int d = hexDigit(text[i]);
    if (d < 0) {
      return fail(fmt::format("invalid hex digit 0x{:02x} at offset {}",
                              static_cast<unsigned char>(text[i]), i));
    }
    // An even offset stores the high nibble and the odd one after it merges the low nibble: "a7"
    // writes 0xa0, then 0xa7.
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? d << 4 : out[i / 2] | d);
  }
  return out;
}

}  // namespace corvane
