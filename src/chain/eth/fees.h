#pragma once
// The fee rule of a replacement transaction: the same nonce, both fees raised. Nodes
// accept a replacement only when its tip and its fee cap are each at least 10 % above the
// pending transaction's (go-ethereum's txpool.pricebump default); and it is only mined
// when its fee cap covers the base fee. The rule is kept apart from any node so that it
// can be checked by itself: some development nodes accept less.

#include <optional>

#include "common/bigint.h"

namespace corvane::eth {

struct Fees {
  BigInt tip;     // maxPriorityFeePerGas
  BigInt feeCap;  // maxFeePerGas
  bool operator==(const Fees&) const = default;
};

// Percent by which each fee of a replacement exceeds the one it replaces, at least.
inline constexpr unsigned kReplacementBumpPercent = 10;

// `value` raised by `percent`, rounded up, and always by at least 1 (a fee of 0 or a
// tiny one must still rise, or the node sees the same price).
BigInt raisedBy(const BigInt& value, unsigned percent);

struct BumpInputs {
  Fees current;          // the pending transaction's fees
  BigInt baseFee;        // the latest block's base fee
  BigInt suggestedTip;   // what the node suggests now (eth_maxPriorityFeePerGas)
  BigInt feeCapCeiling;  // the highest fee cap Corvane may sign; 0 means no ceiling
};

// The fees of the replacement: tip = max(tip + 10 %, suggested tip); fee cap =
// max(fee cap + 10 %, new tip + 2 x base fee), so that it stays valid while the base fee
// rises for a few blocks. nullopt when that fee cap is above the ceiling: the transfer
// is left for an operator instead.
[[nodiscard]] std::optional<Fees> bumpedFees(const BumpInputs& in);

}  // namespace corvane::eth
