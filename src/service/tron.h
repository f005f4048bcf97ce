#pragma once
// TRON transfers: the node builds, Sealwright signs, the node accepts or refuses.

#include <string>
#include <string_view>

#include "chain/tron/client.h"
#include "common/bigint.h"
#include "common/result.h"

namespace corvane::tron {

inline constexpr std::string_view kTronUsdt = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";
inline constexpr std::string_view kTronUsdc = "TEkxiTehnzSmSe2XqrBj4w32RUN966rdz8";
inline constexpr std::int64_t kTokenFeeLimit = 100000000;  // sun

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
