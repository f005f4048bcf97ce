#pragma once
// ERC-20 behaviour on anvil for the transfer tests: the runtime code of the small token
// in tests/support/erc20/ put at a mainnet token address, balances set and read. The raw
// JSON-RPC calls go through the anvil helpers (anvil.h).

#include <string>

#include "chain/eth/address.h"
#include "chain/eth/jsonrpc.h"
#include "common/bigint.h"
#include "common/result.h"

namespace corvane::testsupport {

// Plain JSON-RPC calls to one anvil over HTTP, bound to its URL (a thin handle over the
// anvil.h calls).
class AnvilRpc {
 public:
  [[nodiscard]] static Result<AnvilRpc> dial(const std::string& httpUrl);
  // The "result" member of the answer, or the node's error.
  [[nodiscard]] Result<eth::Json> call(const std::string& method, eth::Json params);
  [[nodiscard]] Result<BigInt> balance(const eth::Address& who);
  // The receipt of a mined transaction, or an error while it has none.
  [[nodiscard]] Result<eth::Json> receipt(const std::string& txHash);
  const std::string& url() const { return url_; }

 private:
  explicit AnvilRpc(std::string url) : url_(std::move(url)) {}
  std::string url_;
};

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

// The same through an AnvilRpc handle.
[[nodiscard]] Status installToken(AnvilRpc& rpc, const eth::Address& token);
[[nodiscard]] Status setTokenBalance(AnvilRpc& rpc, const eth::Address& token,
                                     const eth::Address& owner, const BigInt& amount);
[[nodiscard]] Result<BigInt> tokenBalance(AnvilRpc& rpc, const eth::Address& token,
                                          const eth::Address& owner);

}  // namespace corvane::testsupport
