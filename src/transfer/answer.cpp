/*
 * Turns the result of a transfer into the code and message its caller receives. Each kind of
 * answer is looked up in one table, and the TransferError constructors copy code and text out of
 * it, so an error carries plain strings and no longer its kind. toResponse then builds the reply
 * from the success row or from those strings.
 */
#include "transfer/answer.h"

#include "common/text.h"

namespace corvane::transfer {

namespace {

struct Row {
  Answer answer;
  std::string_view code;
  std::string_view message;
};

// Two rows share "1102", so a code alone does not identify its Answer. Rows follow the enum's
// order because the fallback in rowOf indexes by enum value: TransferFailed is 6 and sits at index
// 6.
constexpr Row kAnswers[] = {
    {Answer::Success, "200", "success"},
    {Answer::UnknownNetwork, "1008", "Network must be eth or tron"},
    {Answer::UnknownCoin, "1102", "Coin must be eth / trx / usdt / usdc"},
    {Answer::AddressFormat, "1007", "Address format failed"},
    {Answer::InvalidAmount, "1101", "Invalid amount"},
    {Answer::CoinNetworkMismatch, "1102", "coin and network do not match"},
    {Answer::TransferFailed, "1100", ""},
    {Answer::SealwrightFailed, "1103", ""},
};

const Row& rowOf(Answer answer) {
  for (const Row& r : kAnswers) {
    if (r.answer == answer) return r;
  }
  // Reached only by a value that has no row; it is then answered as "1100" with an empty message.
  return kAnswers[static_cast<int>(Answer::TransferFailed)];
}

}  // namespace

std::string_view codeOf(Answer answer) { return rowOf(answer).code; }
std::string_view messageOf(Answer answer) { return rowOf(answer).message; }

// The trailing 0 only selects the private constructor that takes both texts.
TransferError::TransferError(Answer answer)
    : TransferError(std::string(codeOf(answer)), std::string(messageOf(answer)), 0) {}

TransferError::TransferError(Answer answer, std::string message)
    : TransferError(std::string(codeOf(answer)), std::move(message), 0) {}

TransferError TransferError::passedOn(std::string code, std::string message) {
  return TransferError(std::move(code), std::move(message), 0);
}

::service::TransferResponse toResponse(const ::service::TransferRequest& req,
                                       const Outcome& outcome) {
  ::service::TransferResponse resp;
  *resp.mutable_req() = req;
  if (outcome) {
    resp.set_code(std::string(codeOf(Answer::Success)));
    resp.set_msg(std::string(messageOf(Answer::Success)));
    resp.set_txhash(*outcome);
  } else {
    resp.set_code(outcome.error().code());
    resp.set_msg(validUtf8(outcome.error().message()));
  }
  return resp;
}

}  // namespace corvane::transfer
