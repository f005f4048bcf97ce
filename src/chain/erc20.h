#pragma once
// The token call both chains make: ERC-20's transfer(address,uint256), which TRC-20
// contracts on TRON share byte for byte.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bigint.h"
#include "common/hex.h"

namespace corvane::chain {

// The first four bytes of Keccak-256("transfer(address,uint256)").
inline constexpr std::array<std::uint8_t, 4> kErc20TransferSelector = {0xa9, 0x05, 0x9c, 0xbb};
// Selector, recipient word, amount word.
inline constexpr std::size_t kErc20TransferCallSize = 4 + 32 + 32;

// The call data: the selector, the 20 account bytes left-padded to 32, then the amount as
// a big-endian 32-byte word. Nullopt when the amount is negative or does not fit in 256
// bits; each chain words that refusal its own way.
[[nodiscard]] std::optional<Bytes> erc20TransferCall(std::span<const std::uint8_t, 20> recipient,
                                                     const BigInt& amount);

}  // namespace corvane::chain
