#pragma once
// Key derivation for the development signer: the BIP-39 seed of a phrase and BIP-32
// hierarchical keys over secp256k1.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "common/result.h"
#include "common/secp256k1.h"
#include "keys.h"

namespace corvane::devsigner {

using Seed = Bytes;

inline constexpr std::uint32_t kHardened = 0x80000000u;

// PBKDF2-HMAC-SHA512(phrase, "mnemonic" + passphrase, 2048 rounds), 64 bytes. The phrase
// is taken as given (no word-list check), as BIP-39 defines the seed over its text.
Seed mnemonicToSeed(std::string_view phrase, std::string_view passphrase = "");

struct ExtendedKey {
  keys::PrivateKey key{};
  std::array<std::uint8_t, 32> chainCode{};
};

// "Bitcoin seed" HMAC-SHA512 master key. Fails for a seed outside 16..64 bytes or the
// (vanishingly rare) invalid master key.
[[nodiscard]] Result<ExtendedKey> masterKey(const Seed& seed);
// One child step; `index` >= kHardened is a hardened child.
[[nodiscard]] Result<ExtendedKey> childKey(const ExtendedKey& parent, std::uint32_t index);

// "m/44'/60'/0'/0/7": components are decimal below 2^31, "'" or "h" marks hardened.
[[nodiscard]] Result<std::vector<std::uint32_t>> parsePath(std::string_view path);
[[nodiscard]] Result<ExtendedKey> derivePath(const Seed& seed, std::string_view path);

// The key of a network's account `index`: m/44'/60'/0'/0/index for "eth",
// m/44'/195'/0'/0/index for "tron". `index` must be below 2^31.
[[nodiscard]] Result<keys::PrivateKey> networkKey(const Seed& seed, std::string_view network,
                                                  std::int64_t index);
// The address text a network shows for a key: EIP-55 for "eth", Base58Check for "tron".
[[nodiscard]] Result<std::string> networkAddress(std::string_view network,
                                                 const keys::PrivateKey& key);

}  // namespace corvane::devsigner
