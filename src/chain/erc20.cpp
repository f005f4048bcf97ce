/*
 * Lays out a token transfer call as 68 bytes and refuses, rather than truncates, an amount the
 * last word cannot hold.
 */
#include "chain/erc20.h"

namespace corvane::chain {

std::optional<Bytes> erc20TransferCall(std::span<const std::uint8_t, 20> recipient,
                                       const BigInt& amount) {
  if (amount < 0) return std::nullopt;
  auto word = toBigEndian(amount, 32);
  if (!word) return std::nullopt;
  Bytes data(kErc20TransferSelector.begin(), kErc20TransferSelector.end());
  // Twelve zeros and the 20 address bytes fill one 32-byte word.
  data.insert(data.end(), 12, 0);
  data.insert(data.end(), recipient.begin(), recipient.end());
  data.insert(data.end(), word->begin(), word->end());
  return data;
}

}  // namespace corvane::chain
