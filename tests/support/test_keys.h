#pragma once
// Signing as a test stands in for Sealwright: fixed private keys, their addresses, and
// signatures in each chain's form.

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/eth/transaction.h"
#include "common/hex.h"
#include "common/secp256k1.h"
#include "keys.h"
#include "tron/core.pb.h"

namespace corvane::testsupport {

// The key whose last byte is `last` and all others zero.
keys::PrivateKey keyOf(std::uint8_t last);
keys::PrivateKey keyFromHex(std::string_view hex64);

eth::Address ethAddressOf(const keys::PrivateKey& key);
// 0x41 then the 20 account bytes.
Bytes tronAddress21(const keys::PrivateKey& key);

// An address no known key controls: the last 20 bytes of the Keccak-256 of `seed`, as an
// Ethereum address or, with the TRON prefix, as a TRON address text.
eth::Address ethAddressFromSeed(std::string_view seed);
std::string tronAddressFromSeed(std::string_view seed);
// `seed` made unlike any other: with the process id, a count and the time, so that runs
// and processes sharing a chain never meet the same address.
std::string uniqueSeed(std::string_view seed);

// The transaction with y-parity, r and s over its signing hash.
eth::EthTx signEthTx(eth::EthTx tx, const keys::PrivateKey& key);
// r ‖ s ‖ v over SHA-256 of raw_data as encoded here; v is the recovery id + vBase (0 or 27).
std::string tronSignature(const protocol::Transaction& tx, const keys::PrivateKey& key,
                          int vBase = 0);

}  // namespace corvane::testsupport
