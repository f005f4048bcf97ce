#include "chain/eth/transaction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/secp256k1.h"
#include "support/test_keys.h"

namespace corvane::eth {
namespace {

Bytes unhex(std::string_view h) { return *hexDecode(h); }
BigInt big(std::string_view h) { return fromBigEndian(unhex(h)); }
Address addr(std::string_view text) { return *parseAddress(text); }

// Signed EIP-1559 transactions with known encodings (the ethereumjs eip1559 vectors and a
// transaction with an access list), signed by RFC 6979 so the signature is reproducible.
struct Vector {
  const char* name;
  const char* key;
  EthTx tx;  // unsigned
  const char* signedBinary;
  const char* hash;
};

std::vector<Vector> vectors() {
  const Address aaaa = addr("0x000000000000000000000000000000000000aaaa");
  const Address self = addr("0x61fac28c810253ea3a42ebbb1a5cf8687765e4ee");
  EthTx plain;
  plain.chainId = 7822;
  plain.nonce = 819;
  plain.maxPriorityFeePerGas = 75853;
  plain.maxFeePerGas = 121212;
  plain.gas = 35552;
  plain.to = aaaa;
  plain.value = 43203529;
  EthTx plain2;
  plain2.chainId = 7822;
  plain2.nonce = 353;
  plain2.maxPriorityFeePerGas = 38850;
  plain2.maxFeePerGas = 136295;
  plain2.gas = 32593;
  plain2.to = aaaa;
  plain2.value = 61901619;
  EthTx withList;
  withList.chainId = 0x7b;
  withList.nonce = 1;
  withList.maxPriorityFeePerGas = 7;
  withList.maxFeePerGas = 7;
  withList.gas = 0x62d4;
  withList.to = self;
  withList.value = big("016345785d8a0000");
  withList.accessList = {AccessTuple{self, {Hash32{}}}};
  return {
      {"ethereumjs 0", "8f2a55949038a9610f50fb23b5883af3b4ecb3c3bb792cbcefbd1542c692be63", plain,
       "02f870821e8e8203338301284d8301d97c828ae094000000000000000000000000000000000000aaaa8402933b"
       "c980c080a0d067f2167008c59219652f91cbf8788dbca5f771f6e91e2b7657e85b78b472e0a01d305af9fe81fd"
       "ba43f0dfcd400ed24dcace0a7e30d4e85701dcaaf484cd079e",
       "a3bf78ff247cad934aa5fb13e05f11e59c93511523ff8a622e59c3a34700e5c8"},
      {"ethereumjs 1", "8f2a55949038a9610f50fb23b5883af3b4ecb3c3bb792cbcefbd1542c692be63", plain2,
       "02f86f821e8e8201618297c283021467827f5194000000000000000000000000000000000000aaaa8403b08b33"
       "80c001a004205678f13fc1d7b10feea6513dfa76e24418b6e08097d95c6f93a3b64e536da01d45ad61bfece438"
       "62de2cce7d2575a8c1d08c26c87f3cb5f26d7b0be54a91b2",
       nullptr},
      {"access list", "e3046226c9d5f6b7fda49b00123fe96ab2fac359315f27169b5c984059b3540f", withList,
       "02f8a37b0107078262d49461fac28c810253ea3a42ebbb1a5cf8687765e4ee88016345785d8a000080f838f794"
       "61fac28c810253ea3a42ebbb1a5cf8687765e4eee1a00000000000000000000000000000000000000000000000"
       "00000000000000000001a0f76cef537ee6b5a2143e4ed62debc41c19e996365ceb8b7a9ec7d7db8f83c001a01f"
       "be06e8a4e052015af13b985047925b9f97bf145c7e7adb96f051af7c2551f0",
       "c30b28761a4344c27f7ef7f5e3572c941111d32602a3c75e924f02fd6942bc04"},
  };
}

EthTx signWith(EthTx tx, std::string_view keyHex) {
  return testsupport::signEthTx(std::move(tx), testsupport::keyFromHex(keyHex));
}

TEST(EthTx, KnownSignedVectors) {
  for (const auto& vec : vectors()) {
    // Signing over signingHash reproduces the published signature only when the hash is
    // right, and the envelope must match byte for byte.
    EthTx signedTx = signWith(vec.tx, vec.key);
    EXPECT_EQ(hexEncode(binaryForm(signedTx)), vec.signedBinary) << vec.name;
    EXPECT_EQ(txHash(signedTx), keccak256(unhex(vec.signedBinary))) << vec.name;
    if (vec.hash) {
      EXPECT_EQ(hexEncode(txHash(signedTx)), vec.hash) << vec.name;
    }
    // The signature is not part of what is signed.
    EXPECT_EQ(signingHash(signedTx), signingHash(vec.tx)) << vec.name;
    EXPECT_NE(txHash(signedTx), txHash(vec.tx)) << vec.name;
  }
}

TEST(EthTx, EmptyFieldsAndAbsentRecipient) {
  EthTx tx;  // chain id 1, everything else zero, no recipient
  const char* envelope =
      "02cc"
      "01"
      "80808080808080"
      "c0"
      "808080";
  EXPECT_EQ(hexEncode(binaryForm(tx)), envelope);
  EXPECT_EQ(hexEncode(signingHash(tx)), hexEncode(keccak256(unhex("02c9"
                                                                  "01"
                                                                  "80808080808080"
                                                                  "c0"))));
  EXPECT_EQ(hexEncode(txHash(tx)), hexEncode(keccak256(unhex(envelope))));

  tx.to = addr("0x000000000000000000000000000000000000aaaa");
  EXPECT_EQ(hexEncode(binaryForm(tx)),
            "02e00180808080"
            "94000000000000000000000000000000000000aaaa"
            "8080c0808080");
}

TEST(EthTx, EveryFieldChangesTheSigningHash) {
  const EthTx base = vectors()[0].tx;
  std::vector<std::pair<const char*, EthTx>> variants;
  auto add = [&](const char* name, auto change) {
    EthTx t = base;
    change(t);
    variants.emplace_back(name, t);
  };
  add("chainId", [](EthTx& t) { t.chainId = 1; });
  add("nonce", [](EthTx& t) { t.nonce += 1; });
  add("tip", [](EthTx& t) { t.maxPriorityFeePerGas += 1; });
  add("feeCap", [](EthTx& t) { t.maxFeePerGas += 1; });
  add("gas", [](EthTx& t) { t.gas += 1; });
  add("to", [](EthTx& t) { t.to.reset(); });
  add("value", [](EthTx& t) { t.value += 1; });
  add("data", [](EthTx& t) { t.data = {0x00}; });
  add("accessList", [](EthTx& t) { t.accessList.push_back(AccessTuple{}); });
  for (const auto& [name, t] : variants) {
    EXPECT_NE(signingHash(t), signingHash(base)) << name;
  }
  EthTx sig = base;
  sig.v = 1;
  EXPECT_EQ(signingHash(sig), signingHash(base));
  EXPECT_NE(binaryForm(sig), binaryForm(base));
}

}  // namespace
}  // namespace corvane::eth
