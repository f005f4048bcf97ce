#pragma once
// The journal's part in one Transfer call, as the transfer pipeline sees it. Without the
// journal every step lets the call go ahead and hands its answer back unchanged, so the
// pipeline has one path whether the journal is on or off.
//
//   begin          after the request checks, before any Sealwright call: claims the id
//   beforeBroadcast the signed transaction, its hash and its managed nonce are written;
//                  nothing is broadcast unless this says go
//   fail / retryable / succeed  the end of the call
//   broadcastFailed asks the chain whether it has the transaction after all

#include <functional>
#include <optional>

#include "journal/gate.h"

namespace corvane::journal {

class Trail {
 public:
  // The journal is off.
  Trail() = default;
  explicit Trail(Gate* gate) : gate_(gate) {}

  bool on() const { return gate_ != nullptr; }

  // nullopt: go ahead. Otherwise the answer to give, with nothing sent.
  std::optional<Answer> begin(const Request& request);
  // nullopt: broadcast. Otherwise nothing may be broadcast and this is the answer.
  std::optional<Answer> beforeBroadcast(const std::string& txHash, const std::string& signedTx,
                                        std::optional<std::uint64_t> nonce = std::nullopt);

  // A definite failure: nothing reached the chain; a retry gets the same answer.
  Answer fail(const Answer& answer);
  // A failure before signing that a retry may redo.
  Answer retryable(const Answer& answer);
  // The chain has the transaction.
  Answer succeed(const Answer& answer, bool ledgerWritten);

  // The broadcast failed with `failure`. nullopt: the chain has the transaction after
  // all, carry on as a success. Otherwise the answer: `failure` when the chain does not
  // have it (final), or "in progress" when the chain cannot tell (the entry stays open
  // for recovery). Without the journal, `failure` unchanged and `known` is not asked.
  std::optional<Answer> broadcastFailed(const Answer& failure,
                                        const std::function<Result<bool>()>& known);

 private:
  Gate* gate_ = nullptr;
  std::optional<Ticket> ticket_;
};

}  // namespace corvane::journal
