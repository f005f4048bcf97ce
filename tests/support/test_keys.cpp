#include "support/test_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "chain/tron/address.h"
#include "common/hash.h"

namespace corvane::testsupport {

keys::PrivateKey keyOf(std::uint8_t last) {
  keys::PrivateKey k{};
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
  Bytes out(21, tron::kAddressPrefix);
  std::copy(a.begin(), a.end(), out.begin() + 1);
  return out;
}

eth::EthTx signEthTx(eth::EthTx tx, const keys::PrivateKey& key) {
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
  out.push_back(static_cast<char>(sig->recid + vBase));
  return out;
}

}  // namespace corvane::testsupport
