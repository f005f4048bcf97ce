#pragma once
// ERC-20 behaviour on anvil for the transfer tests: the runtime code of the small token
// in tests/support/erc20/ put at a mainnet token address, balances set and read, and the
// raw JSON-RPC calls (anvil's own methods, receipts, balances) that EthClient does not
// offer.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "chain/eth/address.h"
#include "chain/eth/jsonrpc.h"
#include "common/bigint.h"
#include "common/result.h"

namespace corvane::testing {

// Plain JSON-RPC calls to one anvil over HTTP.
class AnvilRpc {
 public:
  [[nodiscard]] static Result<AnvilRpc> dial(const std::string& httpUrl);
  // The "result" member of the answer, or the node's error.
  [[nodiscard]] Result<eth::Json> call(const std::string& method, eth::Json params);

  [[nodiscard]] Result<BigInt> balance(const eth::Address& who);
  // The receipt of a mined transaction, or an error while it has none.
  [[nodiscard]] Result<eth::Json> receipt(const std::string& txHash);

 private:
  explicit AnvilRpc(std::shared_ptr<eth::JsonRpcTransport> t) : transport_(std::move(t)) {}
  std::shared_ptr<eth::JsonRpcTransport> transport_;
  std::uint64_t nextId_ = 1;
};

// The committed runtime bytecode of Token.sol (tests/support/erc20/token.runtime.hex).
[[nodiscard]] Result<Bytes> tokenRuntimeCode();
// anvil_setCode of the token's runtime code at `token`.
[[nodiscard]] Status installToken(AnvilRpc& rpc, const eth::Address& token);
// Sets `owner`'s balance directly in the token's storage: the balances mapping is slot 0,
// so the entry is at keccak256(pad32(owner) ++ pad32(0)).
[[nodiscard]] Status setTokenBalance(AnvilRpc& rpc, const eth::Address& token,
                                     const eth::Address& owner, const BigInt& amount);
// balanceOf(owner) through eth_call.
[[nodiscard]] Result<BigInt> tokenBalance(AnvilRpc& rpc, const eth::Address& token,
                                          const eth::Address& owner);

}  // namespace corvane::testing
