/*
 * Converts 20-byte addresses to and from hex text, with one strict reader that rejects bad input
 * and one lenient reader that keeps what it can.
 */
#include "chain/eth/address.h"

#include <algorithm>

#include "common/hash.h"
#include "common/hex.h"

namespace corvane::eth {

std::string lowerText(const Address& a) { return "0x" + hexEncode(a); }

std::string checksumText(const Address& a) {
  std::string lower = hexEncode(a);
  // The hash covers the 40 lower-case digits as ASCII, without "0x", not the 20 raw bytes.
  Hash32 h = keccak256(lower);
  std::string out = "0x";
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = lower[i];
    // Digit i follows hash nibble i: digit 5 looks at the low half of byte 2.
    int nibble = (i % 2 == 0) ? (h[i / 2] >> 4) : (h[i / 2] & 0x0f);
    if (c >= 'a' && c <= 'f' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  return out;
}

Result<Address> parseAddress(std::string_view text) {
  if (text.size() != 42 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return fail("invalid address");
  }
  auto bytes = hexDecode(text.substr(2));
  if (!bytes) return fail("invalid address");
  Address a{};
  std::copy(bytes->begin(), bytes->end(), a.begin());
  return a;
}

Address lenientAddress(std::string_view body) {
  std::string s(body);
  if (s.size() % 2 == 1) s.insert(s.begin(), '0');
  Bytes decoded;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) break;
    decoded.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (decoded.size() > 20) decoded.erase(decoded.begin(), decoded.end() - 20);
  Address a{};
  // Short input fills the low end: "abc" becomes "0abc", giving 18 zero bytes, then 0x0a 0xbc.
  std::copy(decoded.begin(), decoded.end(), a.end() - static_cast<long>(decoded.size()));
  return a;
}

}  // namespace corvane::eth
