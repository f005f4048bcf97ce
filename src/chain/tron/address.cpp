/*
 * Converts between raw bytes and Base58 text in three layers: plain digits, digits with a trailing
 * four-byte checksum, and 21-byte TRON addresses. The checksum is appended before encoding and
 * split off and recomputed after decoding. decodeAddress works on base58Decode directly, so that a
 * wrong length, prefix or checksum each gets its own error text.
 */
#include "chain/tron/address.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/hash.h"

namespace corvane::tron {
namespace {
constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::array<std::uint8_t, 4> checksum(std::span<const std::uint8_t> payload) {
  Hash32 once = sha256(payload);
  Hash32 twice = sha256(std::span<const std::uint8_t>(once));
  return {twice[0], twice[1], twice[2], twice[3]};
}
}  // namespace

std::string base58Encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<std::uint8_t> digits;
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    int carry = bytes[i];
    for (auto& d : digits) {
      // Multiplies the number so far by 256 and adds the byte. For 01 00 the digits go from {1} to
      // {24, 4}, since 256 = 4 * 58 + 24, and the text is "5R".
      carry += d * 256;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Leading zero bytes add nothing to the number, so each is kept as one '1'.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

Result<Bytes> base58Decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<std::uint8_t> bytes;  // least significant first
  for (std::size_t i = ones; i < text.size(); ++i) {
    auto pos = kAlphabet.find(text[i]);
    if (pos == std::string_view::npos) {
      return fail(fmt::format("invalid base58 character 0x{:02x} at offset {}",
                              static_cast<unsigned char>(text[i]), i));
    }
    int carry = static_cast<int>(pos);
    for (auto& b : bytes) {
      // The reverse step: "5R" gives {4}, then 24 + 4 * 58 = 256, which leaves {0, 1}, read
      // backwards as 01 00.
      carry += b * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string base58CheckEncode(std::span<const std::uint8_t> payload) {
  Bytes all(payload.begin(), payload.end());
  auto sum = checksum(payload);
  all.insert(all.end(), sum.begin(), sum.end());
  return base58Encode(all);
}

Result<Bytes> base58CheckDecode(std::string_view text) {
  auto raw = base58Decode(text);
  if (!raw) return raw.error();
  // Keeps end() - 4 inside the buffer.
  if (raw->size() < 4) return fail("base58check: too short");
  Bytes payload(raw->begin(), raw->end() - 4);
  auto sum = checksum(payload);
  if (!std::equal(sum.begin(), sum.end(), raw->end() - 4)) {
    return fail("base58check: checksum mismatch");
  }
  return payload;
}

Result<Bytes> decodeAddress(std::string_view text) {
  auto raw = base58Decode(text);
  if (!raw) return raw.error();
  // 21 address bytes plus 4 of checksum; the fixed indexes below rely on this length.
  if (raw->size() != 25) {
    return fail(fmt::format("invalid tron address length {}", raw->size()));
  }
  if ((*raw)[0] != kAddressPrefix) return fail("invalid tron address prefix");
  Bytes payload(raw->begin(), raw->begin() + 21);
  auto sum = checksum(payload);
  if (!std::equal(sum.begin(), sum.end(), raw->begin() + 21)) {
    return fail("invalid tron address checksum");
  }
  return payload;
}

std::string addressText(std::span<const std::uint8_t> address21) {
  return base58CheckEncode(address21);
}

}  // namespace corvane::tron
