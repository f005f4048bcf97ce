#pragma once
// Ethereum transfers: the builders (fees, gas and nonce from the node), the exchange
// text Sealwright signs, its reading back, the check of what came back, submission and
// the hash text.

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

// `from` and `to` are normalized address texts; `amount` > 0.
[[nodiscard]] Result<EthTx> buildTransferEth(EthClient& client, const std::string& from,
                                             const std::string& to, const BigInt& amount);
[[nodiscard]] Result<EthTx> buildTransferUsdtOfEth(EthClient& client, const std::string& from,
                                                   const std::string& to, const BigInt& amount);
[[nodiscard]] Result<EthTx> buildTransferUsdcOfEth(EthClient& client, const std::string& from,
                                                   const std::string& to, const BigInt& amount);

// Hex of the compact exchange JSON.
[[nodiscard]] Result<std::string> marshalJEthTx(const EthTx& tx);
[[nodiscard]] Result<EthTx> unmarshalJEthTx(std::string_view text);

// Fails unless every field but y-parity, r and s equals the unsigned transaction's and
// the signature recovers to `sender`.
[[nodiscard]] Status checkSignedEthTx(const EthTx& unsignedTx, const EthTx& signedTx,
                                      const Address& sender);

[[nodiscard]] Status submitEthTx(EthClient& client, const Context& ctx, const EthTx& tx);
std::string ethTxHashText(const EthTx& tx);

}  // namespace corvane::eth
