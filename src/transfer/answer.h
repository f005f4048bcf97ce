#pragma once
// How a Transfer is answered: the kinds of answer with their codes and fixed messages in
// one table, the error a failed transfer carries, and the one conversion of an outcome
// into the response the caller gets.

#include <string>
#include <string_view>

#include "common/result.h"
#include "corvane.pb.h"

namespace corvane::transfer {

enum class Answer {
  Success,              // "200" "success"
  UnknownNetwork,       // "1008" "Network must be eth or tron"
  UnknownCoin,          // "1102" "Coin must be eth / trx / usdt / usdc"
  AddressFormat,        // "1007" "Address format failed"
  InvalidAmount,        // "1101" "Invalid amount"
  CoinNetworkMismatch,  // "1102" "coin and network do not match"
  TransferFailed,       // "1100", the failure's own text
  SealwrightFailed,     // "1103", the failed call's text
};

// TransferResponse.code of `answer`.
std::string_view codeOf(Answer answer);
// The fixed msg of `answer`; empty for the kinds whose message is the failure's text.
std::string_view messageOf(Answer answer);

// Why a transfer was refused or failed: the code and msg it is answered with. Sealwright's
// own codes pass through as they came.
class TransferError {
 public:
  // The answer's fixed message.
  explicit TransferError(Answer answer);
  // The failure's own text as the message.
  TransferError(Answer answer, std::string message);
  // A Sealwright answer other than success, code and message unchanged.
  static TransferError passedOn(std::string code, std::string message);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  bool operator==(const TransferError&) const = default;

 private:
  TransferError(std::string code, std::string message, int)
      : code_(std::move(code)), message_(std::move(message)) {}
  std::string code_;
  std::string message_;
};

// The outcome of a transfer that passed the checks: the transaction hash text, or why not.
using Outcome = Result<std::string, TransferError>;

// The answer to `req` (echoed whole): "200" "success" with the hash, or the error's code
// and message without one. Messages are made valid UTF-8 (they may carry node bytes), or
// the caller's decoder would refuse the whole answer.
::service::TransferResponse toResponse(const ::service::TransferRequest& req,
                                       const Outcome& outcome);

}  // namespace corvane::transfer
