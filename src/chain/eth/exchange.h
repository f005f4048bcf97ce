#pragma once
// The exchange text of an Ethereum transaction: what Sealwright signs and returns.

#include <string>
#include <string_view>

#include "chain/eth/transaction.h"
#include "common/result.h"

namespace corvane::eth {

// Hex of the compact exchange JSON (sixteen keys in a fixed order).
[[nodiscard]] Result<std::string> marshalJEthTx(const EthTx& tx);
// Reads Sealwright's signed exchange text: type 0x2 only, strict value forms, the
// signature values range-checked (all-zero v, r, s reads as unsigned). Never throws.
[[nodiscard]] Result<EthTx> unmarshalJEthTx(std::string_view text);

}  // namespace corvane::eth
