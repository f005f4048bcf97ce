#pragma once
// The checks every Transfer request passes before anything leaves the process, the
// address normalization `format`, and the result codes Transfer answers with.

#include <optional>
#include <string>
#include <string_view>

#include "common/bigint.h"
#include "common/result.h"
#include "corvane.pb.h"

namespace corvane::server {

// Result codes of TransferResponse.code. Sealwright's own codes pass through unchanged.
inline constexpr std::string_view kCodeSuccess = "200";
inline constexpr std::string_view kCodeAddressFormat = "1007";
inline constexpr std::string_view kCodeNetwork = "1008";
inline constexpr std::string_view kCodeTransferFailed = "1100";
inline constexpr std::string_view kCodeAmount = "1101";
inline constexpr std::string_view kCodeCoin = "1102";
inline constexpr std::string_view kCodeSealwrightRpc = "1103";

inline constexpr std::string_view kMsgSuccess = "success";
inline constexpr std::string_view kMsgNetwork = "Network must be eth or tron";
inline constexpr std::string_view kMsgCoin = "Coin must be eth / trx / usdt / usdc";
inline constexpr std::string_view kMsgAddressFormat = "Address format failed";
inline constexpr std::string_view kMsgAmount = "Invalid amount";
inline constexpr std::string_view kMsgCoinNetworkMismatch = "coin and network do not match";

// The code and msg a refused request is answered with.
struct Rejection {
  std::string code;
  std::string msg;
  bool operator==(const Rejection&) const = default;
};

// Either the parsed amount (every check passed) or the first check's refusal.
struct CheckResult {
  std::optional<Rejection> rejection;
  BigInt amount;  // > 0 when passed()
  bool passed() const { return !rejection.has_value(); }
};

// Network, coin, addresses, amount, in that order; the first failure decides. `req` is
// worked on in place: once both addresses normalize, `from` and `to` hold the normalized
// texts (also when the amount check fails afterwards); otherwise nothing is changed.
// The amount text is never rewritten.
[[nodiscard]] CheckResult checkRequest(::service::TransferRequest& req);

// Normalized address text for `network`: "eth" takes "0x" and exactly 40 hex digits,
// all lower case, all upper case, or mixed case that is the correct EIP-55 checksum,
// and answers the EIP-55 form; any other network reads a TRON
// Base58Check address starting with "T" and answers its canonical text. Pure.
[[nodiscard]] Result<std::string> format(std::string_view network, std::string_view address);

// A response that refuses `req` (txHash empty).
::service::TransferResponse rejectionResponse(const ::service::TransferRequest& req,
                                              const Rejection& rejection);

}  // namespace corvane::server
