#pragma once
// TRON transfers: the node builds, Sealwright signs, the node accepts or refuses. The
// builders with their checks of what the node built, the exchange text, the check of the
// signed transaction, the broadcast and its answer's text.

#include <string>
#include <string_view>

#include "chain/asset.h"
#include "chain/tron/client.h"
#include "common/bigint.h"
#include "common/result.h"

namespace corvane::tron {

inline constexpr std::int64_t kTokenFeeLimit = 100000000;  // sun

// The node builds the asset's transfer: TRX itself, or a call of the token's contract.
[[nodiscard]] Result<protocol::TransactionExtention> buildTransfer(TronClient& client,
                                                                   const std::string& from,
                                                                   const std::string& to,
                                                                   const BigInt& amount,
                                                                   const chain::Asset& asset);
[[nodiscard]] Result<protocol::TransactionExtention> buildTransferTrx(TronClient& client,
                                                                      const std::string& from,
                                                                      const std::string& to,
                                                                      const BigInt& amount);
[[nodiscard]] Result<protocol::TransactionExtention> buildTransferUsdtOfTron(
    TronClient& client, const std::string& from, const std::string& to, const BigInt& amount);
[[nodiscard]] Result<protocol::TransactionExtention> buildTransferUsdcOfTron(
    TronClient& client, const std::string& from, const std::string& to, const BigInt& amount);

[[nodiscard]] Result<std::string> marshalJTronTx(const protocol::Transaction& tx);
[[nodiscard]] Result<protocol::Transaction> unmarshalJTronTx(std::string_view text);
std::string tronTxHashText(std::string_view txid);

// Fails unless the signed raw_data encodes to exactly the unsigned raw_data's bytes.
[[nodiscard]] Status checkSignedTronTx(const protocol::Transaction& unsignedTx,
                                       const protocol::Transaction& signedTx);

// The node's Return whatever it says; an error only when the call itself failed.
[[nodiscard]] Result<protocol::Return> broadcastTronTx(TronClient& client,
                                                       const protocol::Transaction& tx);
std::string tronReturnText(const protocol::Return& record);

}  // namespace corvane::tron
