#pragma once
// secp256k1 operations shared by the signed-transaction checks and the development
// peers: recoverable signatures over a 32-byte digest, public-key recovery and the
// 20-byte account address (last 20 bytes of Keccak-256 of the 64-byte public key).

#include <array>
#include <cstdint>

#include "common/hash.h"
#include "common/result.h"

namespace corvane::secp {

using PrivateKey = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 64>;  // uncompressed, without the 0x04 prefix
using Address20 = std::array<std::uint8_t, 20>;

struct Signature {
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};
  int recid = 0;  // 0 or 1
};

// Deterministic (RFC 6979), low-s.
[[nodiscard]] Result<Signature> sign(const Hash32& digest, const PrivateKey& key);
[[nodiscard]] Result<PublicKey> publicKeyOf(const PrivateKey& key);
[[nodiscard]] Result<PublicKey> recover(const Hash32& digest, const Signature& sig);
Address20 addressOf(const PublicKey& pub);

}  // namespace corvane::secp
