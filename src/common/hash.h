#pragma once
// The two digests the chains use: Keccak-256 (Ethereum; the original Keccak padding,
// not SHA3-256) and SHA-256 (TRON ids, Base58Check).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane {

using Hash32 = std::array<std::uint8_t, 32>;

Hash32 keccak256(std::span<const std::uint8_t> data);
Hash32 keccak256(std::string_view data);
Hash32 sha256(std::span<const std::uint8_t> data);
Hash32 sha256(std::string_view data);

}  // namespace corvane
