/*
 * Turns a recoverable signature and its digest into the signer's 64-byte public key, and such a
 * key into a 20-byte address. recover passes the key it rebuilds through serialize, so its result
 * fits addressOf directly.
 */
#include "common/secp256k1.h"

#include <secp256k1_recovery.h>

#include <cstring>

namespace corvane::secp {

const secp256k1_context* context() {
  // The static is initialised once even when several threads arrive together, and nothing here
  // destroys the context.
  static secp256k1_context* c =
      secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  return c;
}

PublicKey serialize(const secp256k1_pubkey& key) {
  std::uint8_t buf[65];
  size_t len = sizeof buf;
  secp256k1_ec_pubkey_serialize(context(), buf, &len, &key, SECP256K1_EC_UNCOMPRESSED);
  PublicKey out{};
  // Byte 0 is the format prefix; the remaining 65 - 1 = 64 bytes are X, then Y.
  std::memcpy(out.data(), buf + 1, 64);
  return out;
}

Result<PublicKey> recover(const Hash32& digest, const Signature& sig) {
  // Must precede the parse: the library treats an id outside 0 to 3 as an illegal argument, not as
  // an ordinary failure.
  if (sig.recid < 0 || sig.recid > 3) return fail("secp256k1: invalid recovery id");
  std::uint8_t compact[64];
  std::memcpy(compact, sig.r.data(), 32);
  std::memcpy(compact + 32, sig.s.data(), 32);
  secp256k1_ecdsa_recoverable_signature rs;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &rs, compact, sig.recid)) {
    return fail("secp256k1: invalid signature");
  }
  secp256k1_pubkey pk;
  if (!secp256k1_ecdsa_recover(context(), &pk, &rs, digest.data())) {
    return fail("secp256k1: public key recovery failed");
  }
  return serialize(pk);
}

Address20 addressOf(const PublicKey& pub) {
  Hash32 h = keccak256(std::span<const std::uint8_t>(pub.data(), pub.size()));
  Address20 a{};
  std::memcpy(a.data(), h.data() + 12, 20);
  return a;
}

}  // namespace corvane::secp
