#pragma once
// The EIP-1559 (type 2) transaction: its fields, its binary form
// 0x02 || RLP([chainId, nonce, tip, feeCap, gas, to, value, data, accessList, yParity, r, s]),
// its hash and its signing hash (the first nine fields only).

#include <cstdint>
#include <optional>
#include <vector>

#include "chain/eth/address.h"
#include "common/bigint.h"
#include "common/hash.h"
#include "common/hex.h"

namespace corvane::eth {

struct AccessTuple {
  Address address{};
  std::vector<Hash32> storageKeys;
  bool operator==(const AccessTuple&) const = default;
};

struct EthTx {
  BigInt chainId = 1;
  std::uint64_t nonce = 0;
  BigInt maxPriorityFeePerGas = 0;
  BigInt maxFeePerGas = 0;
  std::uint64_t gas = 0;
  std::optional<Address> to;
  BigInt value = 0;
  Bytes data;
  std::vector<AccessTuple> accessList;
  BigInt v = 0;  // the y-parity, 0 or 1 once signed
  BigInt r = 0;
  BigInt s = 0;
  bool operator==(const EthTx&) const = default;
};

// The EIP-2718 envelope that eth_sendRawTransaction takes.
Bytes binaryForm(const EthTx& tx);
// Keccak-256 of the binary form: the hash the network knows the transaction by.
Hash32 txHash(const EthTx& tx);
// Keccak-256 of 0x02 || RLP of the first nine fields: what the sender signs.
Hash32 signingHash(const EthTx& tx);

}  // namespace corvane::eth
