#pragma once
// Recursive Length Prefix encoding, the serialization of Ethereum transactions. Only the
// encoder: Corvane writes RLP (the binary form and the signing hash) but never reads it.

#include <cstdint>
#include <span>

#include "common/bigint.h"
#include "common/hex.h"

namespace corvane::eth::rlp {

// A byte string: a single byte below 0x80 is itself, otherwise a length prefix.
Bytes encodeBytes(std::span<const std::uint8_t> bytes);
// An unsigned integer as its minimal big-endian bytes; 0 is the empty string. The value
// must not be negative (a negative value encodes as 0).
Bytes encodeUint(const BigInt& value);
Bytes encodeUint(std::uint64_t value);
// A list of already encoded items.
Bytes encodeList(std::span<const Bytes> encodedItems);

}  // namespace corvane::eth::rlp
