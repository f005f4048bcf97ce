/*
 * Wraps libsecp256k1 for a raw 32-byte key: one function signs a digest, the other derives the
 * public key. Both leave checking the key to the library and turn its zero return into an error.
 */
#include "keys.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>

namespace corvane::keys {

Result<secp::Signature> sign(const Hash32& digest, const PrivateKey& key) {
  secp256k1_ecdsa_recoverable_signature rs;
  if (!secp256k1_ecdsa_sign_recoverable(secp::context(), &rs, digest.data(), key.data(), nullptr,
                                        nullptr)) {
    return fail("secp256k1: signing failed (invalid private key)");
  }
  // The compact form is r then s, 32 bytes each; recid comes out separately.
  std::uint8_t compact[64];
  secp::Signature sig;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(secp::context(), compact, &sig.recid,
                                                          &rs);
  std::memcpy(sig.r.data(), compact, 32);
  std::memcpy(sig.s.data(), compact + 32, 32);
  return sig;
}

Result<secp::PublicKey> publicKeyOf(const PrivateKey& key) {
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(secp::context(), &pk, key.data())) {
    return fail("secp256k1: invalid private key");
  }
  return secp::serialize(pk);
}

}  // namespace corvane::keys
