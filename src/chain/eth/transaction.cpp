/*
 * Builds the byte forms of an EthTx and hashes them. The unsigned fields are encoded once, in a
 * fixed order, and the signed form appends v, r and s to that same list, so both hashes agree on
 * everything but the signature.
 */
#include "chain/eth/transaction.h"

#include "chain/eth/rlp.h"

namespace corvane::eth {
namespace {

// The first nine fields, shared by the signing payload and the signed envelope.
std::vector<Bytes> payloadItems(const EthTx& tx) {
  std::vector<Bytes> items;
  items.reserve(12);
  items.push_back(rlp::encodeUint(tx.chainId));
  items.push_back(rlp::encodeUint(tx.nonce));
  items.push_back(rlp::encodeUint(tx.maxPriorityFeePerGas));
  items.push_back(rlp::encodeUint(tx.maxFeePerGas));
  items.push_back(rlp::encodeUint(tx.gas));
  // A missing recipient (contract creation) still takes its place as the empty string, byte 0x80,
  // because RLP fields are told apart by position alone.
  items.push_back(tx.to ? rlp::encodeBytes(*tx.to) : rlp::encodeBytes({}));
  items.push_back(rlp::encodeUint(tx.value));
  items.push_back(rlp::encodeBytes(tx.data));
  std::vector<Bytes> tuples;
  tuples.reserve(tx.accessList.size());
  for (const auto& tuple : tx.accessList) {
    std::vector<Bytes> keys;
    keys.reserve(tuple.storageKeys.size());
    // Keys are fixed-width strings, not integers, so leading zeros stay: 0xa0, then all 32 bytes.
    for (const auto& key : tuple.storageKeys) keys.push_back(rlp::encodeBytes(key));
    const Bytes pair[] = {rlp::encodeBytes(tuple.address), rlp::encodeList(keys)};
    tuples.push_back(rlp::encodeList(pair));
  }
  items.push_back(rlp::encodeList(tuples));
  return items;
}

Bytes typed(const std::vector<Bytes>& items) {
  // The type byte stays outside the list, so the list's length prefix does not count it.
  Bytes out{0x02};
  Bytes list = rlp::encodeList(items);
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

}  // namespace

Bytes binaryForm(const EthTx& tx) {
  std::vector<Bytes> items = payloadItems(tx);
  items.push_back(rlp::encodeUint(tx.v));
  items.push_back(rlp::encodeUint(tx.r));
  items.push_back(rlp::encodeUint(tx.s));
  return typed(items);
}

Hash32 txHash(const EthTx& tx) { return keccak256(binaryForm(tx)); }

Hash32 signingHash(const EthTx& tx) { return keccak256(typed(payloadItems(tx))); }

}  // namespace corvane::eth
