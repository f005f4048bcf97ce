#pragma once
// Integers of any size (amounts) and the 256-bit words of the chains.

#include <boost/multiprecision/cpp_int.hpp>
#include <optional>
#include <string_view>

#include "common/hex.h"

namespace corvane {

using BigInt = boost::multiprecision::cpp_int;

// Base-10 integer text with an optional leading '+' or '-' and at least one digit;
// nothing else (no spaces, underscores or base prefix). Any size.
std::optional<BigInt> parseDecimal(std::string_view text);

// Big-endian bytes of a non-negative value, with no leading zero bytes (empty for 0).
Bytes toBigEndian(const BigInt& value);
// Left-padded to `width` bytes; nullopt when the value is negative or does not fit.
std::optional<Bytes> toBigEndian(const BigInt& value, std::size_t width);
BigInt fromBigEndian(std::span<const std::uint8_t> bytes);

// 2^256 - 1: the largest amount a uint256 word (an Ethereum value, a token amount) holds.
const BigInt& maxUint256();

}  // namespace corvane
