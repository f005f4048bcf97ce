#pragma once
// Signing with a private key, for the development signer, the development TRON node's
// genesis accounts and the tests. Corvane itself holds no key and never links this.

#include <array>
#include <cstdint>

#include "common/hash.h"
#include "common/result.h"
#include "common/secp256k1.h"

namespace corvane::keys {

using PrivateKey = std::array<std::uint8_t, 32>;

// Deterministic (RFC 6979), low-s, recoverable.
[[nodiscard]] Result<secp::Signature> sign(const Hash32& digest, const PrivateKey& key);
[[nodiscard]] Result<secp::PublicKey> publicKeyOf(const PrivateKey& key);

}  // namespace corvane::keys
