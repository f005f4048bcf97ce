/*
 * Derives signing keys from a mnemonic by the BIP-39, BIP-32 and BIP-44 schemes and writes their
 * addresses. A phrase becomes a seed, the seed a master key, and each path step turns the current
 * key and chain code into the next. networkKey builds the path for a network, and networkAddress
 * turns a key into that network's address text. Bad paths, indexes and unusable keys come back as
 * errors.
 */
#include "hd.h"

#include <cryptopp/hmac.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>
#include <secp256k1.h>

#include <charconv>
#include <cstring>

#include "chain/eth/address.h"
#include "chain/tron/address.h"
#include "common/secp256k1.h"

namespace corvane::devsigner {
namespace {

std::array<std::uint8_t, 64> hmacSha512(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> data) {
  CryptoPP::HMAC<CryptoPP::SHA512> mac(key.data(), key.size());
  std::array<std::uint8_t, 64> out{};
  mac.CalculateDigest(out.data(), data.data(), data.size());
  return out;
}

ExtendedKey split(const std::array<std::uint8_t, 64>& i) {
  ExtendedKey k;
  // The left half is the key, or for a child the amount to add to the parent's key; the right half
  // is the chain code.
  std::memcpy(k.key.data(), i.data(), 32);
  std::memcpy(k.chainCode.data(), i.data() + 32, 32);
  return k;
}

}  // namespace

Seed mnemonicToSeed(std::string_view phrase, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt += passphrase;
  Seed seed(64);
  CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA512> kdf;
  // BIP-39 fixes the salt prefix, the 2048 rounds and the 64-byte result; changing one gives other
  // keys for the same phrase. The phrase's bytes are used as given, so an extra space also changes
  // the seed.
  kdf.DeriveKey(seed.data(), seed.size(), 0, reinterpret_cast<const CryptoPP::byte*>(phrase.data()),
                phrase.size(), reinterpret_cast<const CryptoPP::byte*>(salt.data()), salt.size(),
                2048);
  return seed;
}

Result<ExtendedKey> masterKey(const Seed& seed) {
  if (seed.size() < 16 || seed.size() > 64) return fail("seed must be 16 to 64 bytes");
  static constexpr std::string_view kKey = "Bitcoin seed";
  auto i = hmacSha512({reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()}, seed);
  ExtendedKey k = split(i);
  if (!secp256k1_ec_seckey_verify(secp::context(), k.key.data())) return fail("invalid master key");
  return k;
}

Result<ExtendedKey> childKey(const ExtendedKey& parent, std::uint32_t index) {
  // 33 bytes of key and 4 of index. A hardened step hashes a zero byte and the private key, so the
  // public key is not enough to repeat it; a normal step hashes the compressed public key.
  std::uint8_t data[37];
  if (index >= kHardened) {
    data[0] = 0;
    std::memcpy(data + 1, parent.key.data(), 32);
  } else {
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(secp::context(), &pub, parent.key.data())) {
      return fail("invalid parent key");
    }
    size_t len = 33;
    secp256k1_ec_pubkey_serialize(secp::context(), data, &len, &pub, SECP256K1_EC_COMPRESSED);
  }
  // Big-endian, hardened bit included: 44' is 0x8000002C and goes in as 80 00 00 2C.
  data[33] = static_cast<std::uint8_t>(index >> 24);
  data[34] = static_cast<std::uint8_t>(index >> 16);
  data[35] = static_cast<std::uint8_t>(index >> 8);
  data[36] = static_cast<std::uint8_t>(index);
  auto i = hmacSha512(parent.chainCode, data);
  ExtendedKey child = split(i);
  // child = IL + parent (mod n); IL >= n or a zero sum makes the index invalid (BIP-32
  // says: go on with the next index; we report it, the caller picks another).
  keys::PrivateKey tweak = child.key;
  // The addition below works in place, so it starts from the parent's key; the chain code from
  // split is already the child's.
  child.key = parent.key;
  if (!secp256k1_ec_seckey_verify(secp::context(), tweak.data()) ||
      !secp256k1_ec_seckey_tweak_add(secp::context(), child.key.data(), tweak.data())) {
    return fail("invalid child key at index " + std::to_string(index));
  }
  return child;
}

// "m/44'/195'/0'/0/5" gives 0x8000002C, 0x800000C3, 0x80000000, 0, 5; a bare "m" gives no steps
// and so stands for the master key.
Result<std::vector<std::uint32_t>> parsePath(std::string_view path) {
  if (!path.starts_with("m")) return fail("derivation path must start with \"m\"");
  path.remove_prefix(1);
  std::vector<std::uint32_t> out;
  while (!path.empty()) {
    if (path[0] != '/') return fail("bad derivation path separator");
    path.remove_prefix(1);
    auto end = path.find('/');
    std::string_view part = path.substr(0, end);
    path = end == std::string_view::npos ? std::string_view{} : path.substr(end);
    bool hardened = false;
    if (!part.empty() && (part.back() == '\'' || part.back() == 'h')) {
      hardened = true;
      part.remove_suffix(1);
    }
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // Refuses an empty part ("m/" or "m//0"), trailing characters, overflow, and a number that
    // would already set the hardened bit. Leading zeros are refused too: 0 passes, 01 does not.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || n >= kHardened ||
        (part.size() > 1 && part[0] == '0')) {
      return fail("bad derivation path component");
    }
    out.push_back(hardened ? n | kHardened : n);
  }
  return out;
}

Result<ExtendedKey> derivePath(const Seed& seed, std::string_view path) {
  auto steps = parsePath(path);
  if (!steps) return steps.error();
  auto k = masterKey(seed);
  if (!k) return k.error();
  ExtendedKey cur = *k;
  for (std::uint32_t step : *steps) {
    auto next = childKey(cur, step);
    if (!next) return next.error();
    cur = *next;
  }
  return cur;
}

Result<keys::PrivateKey> networkKey(const Seed& seed, std::string_view network,
                                    std::int64_t index) {
  if (index < 0 || index >= static_cast<std::int64_t>(kHardened)) {
    return fail("index must be between 0 and 2147483647");
  }
  std::string coin;
  if (network == "eth") {
    coin = "60";
  } else if (network == "tron") {
    coin = "195";
  } else {
    return fail("unsupported network");
  }
  // Only the last step varies with index; the coin type gives the two networks different keys from
  // one seed.
  auto k = derivePath(seed, "m/44'/" + coin + "'/0'/0/" + std::to_string(index));
  if (!k) return k.error();
  return k->key;
}

Result<std::string> networkAddress(std::string_view network, const keys::PrivateKey& key) {
  auto pub = keys::publicKeyOf(key);
  if (!pub) return pub.error();
  // Both networks start from the same 20 bytes; TRON puts its prefix byte in front, making 21
  // before the text encoding.
  secp::Address20 a = secp::addressOf(*pub);
  if (network == "eth") {
    eth::Address addr;
    std::memcpy(addr.data(), a.data(), 20);
    return eth::checksumText(addr);
  }
  if (network == "tron") {
    Bytes b{tron::kAddressPrefix};
    b.insert(b.end(), a.begin(), a.end());
    return tron::addressText(b);
  }
  return fail("unsupported network");
}

}  // namespace corvane::devsigner
