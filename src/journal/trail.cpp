/*
 * Forwards each step of a transfer to the gate, with the ticket that begin() obtained. A step that
 * finds no gate or no ticket passes its input through, so begin() must have succeeded before the
 * others can reach the journal.
 */
#include "journal/trail.h"

namespace corvane::journal {

std::optional<Answer> Trail::begin(const Request& request) {
  if (!gate_) return std::nullopt;
  auto admitted = gate_->admit(request);
  // A request answered here leaves ticket_ empty, so later steps on this trail cannot change the
  // entry.
  if (admitted.answer) return admitted.answer;
  ticket_.emplace(std::move(*admitted.ticket));
  return std::nullopt;
}

std::optional<Answer> Trail::beforeBroadcast(const std::string& txHash, const std::string& signedTx,
                                             std::optional<std::uint64_t> nonce) {
  if (!gate_ || !ticket_) return std::nullopt;
  return gate_->writeAhead(*ticket_, txHash, signedTx, nonce);
}

Answer Trail::fail(const Answer& answer) {
  if (!gate_ || !ticket_) return answer;
  return gate_->fail(*ticket_, answer);
}

Answer Trail::retryable(const Answer& answer) {
  if (!gate_ || !ticket_) return answer;
  return gate_->retryable(*ticket_, answer);
}

Answer Trail::succeed(const Answer& answer, bool ledgerWritten) {
  if (!gate_ || !ticket_) return answer;
  return gate_->succeed(*ticket_, answer, ledgerWritten);
}

std::optional<Answer> Trail::broadcastFailed(const Answer& failure,
                                             const std::function<Result<bool>()>& known) {
  if (!gate_ || !ticket_) return failure;
  // A broadcast that reported failure may still have delivered the transaction, so the failure
  // becomes final only after the chain has denied having it.
  auto has = known();
  if (!has) {
    return gate_->unknown(*ticket_, failure.msg + "; the chain cannot say whether it has it: " +
                                        has.error().message());
  }
  if (*has) return std::nullopt;
  return gate_->fail(*ticket_, failure);
}

}  // namespace corvane::journal
