#pragma once
// TRON addresses: 21 bytes (0x41 then the 20 account bytes); text form is Base58Check
// (Bitcoin alphabet, checksum = first 4 bytes of SHA-256(SHA-256(payload))).

#include <string>
#include <string_view>

#include "common/hex.h"
#include "common/result.h"

namespace corvane::tron {

inline constexpr std::uint8_t kAddressPrefix = 0x41;

std::string base58Encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<Bytes> base58Decode(std::string_view text);
std::string base58CheckEncode(std::span<const std::uint8_t> payload);
// Decodes Base58Check and verifies the checksum; returns the payload.
[[nodiscard]] Result<Bytes> base58CheckDecode(std::string_view text);

// A TRON address text to its 21-byte form: 25 decoded bytes, first byte 0x41, valid
// checksum.
[[nodiscard]] Result<Bytes> decodeAddress(std::string_view text);
// The 21-byte form to its canonical text ("T...", 34 characters).
std::string addressText(std::span<const std::uint8_t> address21);

}  // namespace corvane::tron
