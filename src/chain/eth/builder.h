#pragma once
// Ethereum transfers: the builders (fees, gas and nonce from the node), the check of what
// Sealwright signed, submission and the hash text. The exchange text is in exchange.h.

#include <optional>
#include <string>

#include "chain/asset.h"
#include "chain/eth/client.h"
#include "chain/eth/transaction.h"
#include "common/bigint.h"
#include "common/context.h"
#include "common/result.h"

namespace corvane::eth {

// The token contracts of the asset table, as addresses.
extern const Address ethUsdt;
extern const Address ethUsdc;

// The call data of an ERC-20 transfer (68 bytes). Fails when the amount is negative or
// does not fit in 256 bits.
[[nodiscard]] Result<Bytes> packTransfer(const Address& recipient, const BigInt& amount);

// `from` and `to` are normalized address texts; `amount` > 0. An amount that is negative
// or does not fit in 256 bits, or an address text that does not read, fails before any
// node call. The asset's own coin is sent as the value; a token by a call of its
// contract. The transaction is for `chainId`. A given `nonce` (a managed one) is used
// instead of the node's pending count.
[[nodiscard]] Result<EthTx> buildTransfer(EthClient& client, const std::string& from,
                                          const std::string& to, const BigInt& amount,
                                          const chain::Asset& asset, const BigInt& chainId = 1,
                                          std::optional<std::uint64_t> nonce = std::nullopt);
[[nodiscard]] Result<EthTx> buildTransferEth(EthClient& client, const std::string& from,
                                             const std::string& to, const BigInt& amount);
[[nodiscard]] Result<EthTx> buildTransferUsdtOfEth(EthClient& client, const std::string& from,
                                                   const std::string& to, const BigInt& amount);
[[nodiscard]] Result<EthTx> buildTransferUsdcOfEth(EthClient& client, const std::string& from,
                                                   const std::string& to, const BigInt& amount);

// A draft for `chainId` (1 unless a deployment says otherwise) with the destination,
// value and data, filled by estimateGas.
[[nodiscard]] Result<EthTx> createTransaction(EthClient& client, const Address& from,
                                              const std::optional<Address>& to, const BigInt& value,
                                              const Bytes& data, const BigInt& chainId = 1,
                                              std::optional<std::uint64_t> nonce = std::nullopt);
// Fills nonce, gas and both fees from the node: the latest header's base fee, the
// suggested tip (fee cap = tip + 2 x base fee), the gas estimate unchanged and the pending
// nonce, all four calls under one 30-second deadline. On an error the draft is untouched.
// With `nonce` given, the pending nonce is not asked.
[[nodiscard]] Status estimateGas(EthClient& client, const Address& from, EthTx& draft,
                                 std::optional<std::uint64_t> nonce = std::nullopt);

// Fails unless every field but y-parity, r and s equals the unsigned transaction's and
// the signature recovers to `sender`.
[[nodiscard]] Status checkSignedEthTx(const EthTx& unsignedTx, const EthTx& signedTx,
                                      const Address& sender);

// eth_sendRawTransaction of the binary form under the caller's context (no deadline of its
// own); the node's error comes back unchanged.
[[nodiscard]] Status submitEthTx(EthClient& client, const Context& ctx, const EthTx& tx);
// "0x" + 64 lower-case hex digits of txHash.
std::string ethTxHashText(const EthTx& tx);

}  // namespace corvane::eth
