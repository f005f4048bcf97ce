/*
 * Derives a replacement's fees: raisedBy lifts each pending fee, and bumpedFees settles the tip
 * before the cap that builds on it.
 */
#include "chain/eth/fees.h"

#include <algorithm>

namespace corvane::eth {

BigInt raisedBy(const BigInt& value, unsigned percent) {
  // Adding 99 rounds up: 15 at 10 percent gives 1749 / 100 = 17.
  BigInt raised = (value * (100 + percent) + 99) / 100;
  return std::max<BigInt>(raised, value + 1);
}

std::optional<Fees> bumpedFees(const BumpInputs& in) {
  Fees out;
  out.tip = std::max(raisedBy(in.current.tip, kReplacementBumpPercent), in.suggestedTip);
  out.feeCap = std::max<BigInt>(raisedBy(in.current.feeCap, kReplacementBumpPercent),
                                out.tip + 2 * in.baseFee);
  if (in.feeCapCeiling > 0 && out.feeCap > in.feeCapCeiling) return std::nullopt;
  return out;
}

}  // namespace corvane::eth
