#pragma once
// Ethereum transfers: the builders (fees, gas and nonce from the node), the exchange
// text Sealwright signs, its reading back, the check of what came back, submission and
// the hash text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/eth/client.h"
#include "chain/eth/transaction.h"
#include "common/bigint.h"
#include "common/context.h"
#include "common/result.h"

namespace corvane::eth {

// Token contracts on Ethereum mainnet.
extern const Address ethUsdt;
extern const Address ethUsdc;
// The selector of the ERC-20 call transfer(address,uint256).
extern const std::array<std::uint8_t, 4> transferId;

// The call data of an ERC-20 transfer: transferId, then the recipient left-padded to 32
// bytes, then the amount as a big-endian uint256 (68 bytes). Fails when the amount is
// negative or does not fit in 256 bits.
[[nodiscard]] Result<Bytes> packTransfer(const Address& recipient, const BigInt& amount);

// `from` and `to` are normalized address texts; `amount` > 0. An amount that is negative
// or does not fit in 256 bits, or an address text that does not read, fails before any
// node call.
[[nodiscard]] Result<EthTx> buildTransferEth(EthClient& client, const std::string& from,
                                             const std::string& to, const BigInt& amount);
[[nodiscard]] Result<EthTx> buildTransferUsdtOfEth(EthClient& client, const std::string& from,
                                                   const std::string& to, const BigInt& amount);
[[nodiscard]] Result<EthTx> buildTransferUsdcOfEth(EthClient& client, const std::string& from,
                                                   const std::string& to, const BigInt& amount);

// A draft for chain id 1 with the destination, value and data, filled by estimateGas.
[[nodiscard]] Result<EthTx> createTransaction(EthClient& client, const Address& from,
                                              const std::optional<Address>& to, const BigInt& value,
                                              const Bytes& data);
// Fills nonce, gas and both fees from the node: the latest header's base fee, the
// suggested tip (fee cap = tip + 2 x base fee), the gas estimate unchanged and the pending
// nonce, all four calls under one 30-second deadline. On an error the draft is untouched.
[[nodiscard]] Status estimateGas(EthClient& client, const Address& from, EthTx& draft);

// Hex of the compact exchange JSON (sixteen keys in a fixed order).
[[nodiscard]] Result<std::string> marshalJEthTx(const EthTx& tx);
// Reads Sealwright's signed exchange text: type 0x2 only, strict value forms, the
// signature values range-checked (all-zero v, r, s reads as unsigned). Never throws.
[[nodiscard]] Result<EthTx> unmarshalJEthTx(std::string_view text);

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
