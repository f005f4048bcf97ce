/*
 * Builds test addresses and signatures, either from a seed, with no private key involved, or from
 * a fixed key. TRON addresses reuse the 20 Ethereum account bytes behind a prefix byte. Failures
 * in the key helpers are recorded with EXPECT, which marks the test as failed but lets it run on,
 * so they still return a value.
 */
#include "support/test_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "chain/tron/address.h"
#include "common/hash.h"

namespace corvane::testsupport {

eth::Address ethAddressFromSeed(std::string_view seed) {
  const Hash32 h = keccak256(std::string(seed));
  eth::Address a{};
  // Skips 12 of the 32 hash bytes and keeps the remaining 20.
  std::memcpy(a.data(), h.data() + 12, 20);
  return a;
}

std::string tronAddressFromSeed(std::string_view seed) {
  const eth::Address a = ethAddressFromSeed(seed);
  Bytes a21{tron::kAddressPrefix};
  a21.insert(a21.end(), a.begin(), a.end());
  return tron::addressText(a21);
}

std::string uniqueSeed(std::string_view seed) {
  static std::atomic<unsigned> n{0};
  // In process 42, "a" becomes "a/42/0/" plus the clock reading, and the next call has 1 as its
  // count. The atomic counter keeps concurrent calls apart.
  return std::string(seed) + "/" + std::to_string(::getpid()) + "/" + std::to_string(n++) + "/" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

keys::PrivateKey keyOf(std::uint8_t last) {
  keys::PrivateKey k{};
  // Zero is not a valid secp256k1 private key, so use 1 or more.
  k[31] = last;
  return k;
}

keys::PrivateKey keyFromHex(std::string_view hex64) {
  keys::PrivateKey key{};
  auto bytes = hexDecode(hex64);
  EXPECT_TRUE(bytes.has_value() && bytes->size() == key.size()) << hex64;
  if (bytes && bytes->size() == key.size()) std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

eth::Address ethAddressOf(const keys::PrivateKey& key) {
  auto pub = keys::publicKeyOf(key);
  EXPECT_TRUE(pub.has_value());
  return pub ? secp::addressOf(*pub) : eth::Address{};
}

Bytes tronAddress21(const keys::PrivateKey& key) {
  auto a = ethAddressOf(key);
  // All 21 bytes start as the prefix; the copy then overwrites the last 20.
  Bytes out(21, tron::kAddressPrefix);
  std::copy(a.begin(), a.end(), out.begin() + 1);
  return out;
}

eth::EthTx signEthTx(eth::EthTx tx, const keys::PrivateKey& key) {
  // Hashed before v, r and s are filled in. tx is a copy, returned without a new signature if
  // signing fails.
  auto sig = keys::sign(eth::signingHash(tx), key);
  EXPECT_TRUE(sig.has_value());
  if (!sig) return tx;
  tx.v = sig->recid;
  tx.r = fromBigEndian(sig->r);
  tx.s = fromBigEndian(sig->s);
  return tx;
}

std::string tronSignature(const protocol::Transaction& tx, const keys::PrivateKey& key, int vBase) {
  auto sig = keys::sign(sha256(tx.raw_data().SerializeAsString()), key);
  EXPECT_TRUE(sig.has_value());
  if (!sig) return {};
  std::string out(reinterpret_cast<const char*>(sig->r.data()), 32);
  out.append(reinterpret_cast<const char*>(sig->s.data()), 32);
  // The 65th byte: recovery id 1 gives 1 with vBase 0 and 28 with vBase 27.
  out.push_back(static_cast<char>(sig->recid + vBase));
  return out;
}

}  // namespace corvane::testsupport
