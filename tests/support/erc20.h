#pragma once
// ERC-20 behaviour on anvil for the transfer tests: the runtime code of the small token
// in tests/support/erc20/ put at a mainnet token address, balances set and read. The raw
// JSON-RPC calls go through the anvil helpers (anvil.h).

#include <string>

#include "chain/eth/address.h"
#include "common/bigint.h"
#include "common/result.h"

namespace corvane::testing {

// The committed runtime bytecode of Token.sol (tests/support/erc20/token.runtime.hex).
[[nodiscard]] Result<Bytes> tokenRuntimeCode();
// anvil_setCode of the token's runtime code at `token`.
[[nodiscard]] Status installToken(const std::string& httpUrl, const eth::Address& token);
// Sets `owner`'s balance directly in the token's storage: the balances mapping is slot 0,
// so the entry is at keccak256(pad32(owner) ++ pad32(0)).
[[nodiscard]] Status setTokenBalance(const std::string& httpUrl, const eth::Address& token,
                                     const eth::Address& owner, const BigInt& amount);
// balanceOf(owner) through eth_call.
[[nodiscard]] Result<BigInt> tokenBalance(const std::string& httpUrl, const eth::Address& token,
                                          const eth::Address& owner);

}  // namespace corvane::testing
