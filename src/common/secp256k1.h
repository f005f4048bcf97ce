#pragma once
// secp256k1 as the chains use it: recoverable signatures over a 32-byte digest, public-key
// recovery and the 20-byte account address (last 20 bytes of Keccak-256 of the 64-byte
// public key). One library context serves the process, signing included
// (tools/keys/keys.h signs with it).

#include <secp256k1.h>

#include <array>
#include <cstdint>

#include "common/hash.h"
#include "common/result.h"

namespace corvane::secp {

using PublicKey = std::array<std::uint8_t, 64>;  // uncompressed, without the 0x04 prefix
using Address20 = std::array<std::uint8_t, 20>;

struct Signature {
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};
  int recid = 0;  // 0 or 1
};

// The process's one context, made on first use (signing and verifying).
const secp256k1_context* context();
// The 64 bytes of an uncompressed key, without its 0x04 prefix.
PublicKey serialize(const secp256k1_pubkey& key);

[[nodiscard]] Result<PublicKey> recover(const Hash32& digest, const Signature& sig);
Address20 addressOf(const PublicKey& pub);

}  // namespace corvane::secp
