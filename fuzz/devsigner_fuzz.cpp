// The development signer's readers of outside input: the keystore file, derivation
// paths, address texts and the transactions it is asked to sign. The first byte picks
// the reader; none may crash, hang or throw, whatever the rest holds.

#include <cstddef>
#include <cstdint>
#include <string>

#include "hd.h"
#include "keys.h"
#include "keystore.h"
#include "signer.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  static const keys::PrivateKey key = [] {
    keys::PrivateKey k{};
    k[31] = 1;
    return k;
  }();
  switch (data[0] % 6) {
    case 0: {
      auto ks = devsigner::parseKeystore(in);
      if (ks) {
        auto again = devsigner::parseKeystore(devsigner::serializeKeystore(*ks));
        if (!again || !(*again == *ks)) __builtin_trap();
      }
      break;
    }
    case 1: (void)devsigner::parsePath(in); break;
    case 2:
      (void)devsigner::normalizeAddress("eth", in);
      (void)devsigner::normalizeAddress("tron", in);
      break;
    case 3: (void)devsigner::rawDataBytes(in); break;
    case 4: {
      const std::string hex = hexEncode(in);
      auto signedTx = devsigner::signTron(hex, key);
      (void)devsigner::checkTronOwner(hex, Bytes(21, 0x41));
      if (signedTx) {
        // What it signed keeps raw_data as it came.
        auto before = devsigner::rawDataBytes(in);
        auto after = devsigner::rawDataBytes(toString(*hexDecode(*signedTx)));
        if (!before || !after || *before != *after) __builtin_trap();
      }
      break;
    }
    case 5: (void)devsigner::signEth(hexEncode(in), key); break;
  }
  return 0;
}
