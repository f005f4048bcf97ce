/*
 * Carries one transfer call through the journal: admit claims the id and hands out a ticket,
 * writeAhead stores the signed bytes before a broadcast, and fail, retryable, succeed or unknown
 * closes the call. The ticket holds the entry's key and the state this call last wrote. The store
 * compares that state with the row's before ending the entry, so a call whose entry was ended by
 * recovery finds out and can give the recorded answer. The gate and its tickets share the
 * in-flight counts, which a mutex guards.
 */
#include "journal/gate.h"

#include "journal/codes.h"

namespace corvane::journal {

void InFlight::add(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.insert(id);
}

void InFlight::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  // Erases one count, not every equal id. While a call and its duplicate are both counted the set
  // holds the id twice; when the duplicate leaves, the remaining count still marks the first call
  // as busy.
  if (auto it = ids_.find(id); it != ids_.end()) ids_.erase(it);
}

bool InFlight::contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return ids_.count(id) != 0;
}

bool InFlight::empty() const {
  std::lock_guard lock(mu_);
  return ids_.empty();
}

Ticket::Ticket(std::shared_ptr<InFlight> inFlight, std::string id, std::uint64_t key)
    : inFlight_(std::move(inFlight)), id_(std::move(id)), key_(key) {}

// Moving empties the source's pointer, so its destructor does nothing and the count is given back
// once, by the last holder.
Ticket::Ticket(Ticket&& other) noexcept
    : inFlight_(std::move(other.inFlight_)),
      id_(std::move(other.id_)),
      key_(other.key_),
      state_(other.state_) {}

Ticket::~Ticket() {
  if (inFlight_) inFlight_->remove(id_);
}

Gate::Gate(std::shared_ptr<Store> store)
    : store_(std::move(store)), inFlight_(std::make_shared<InFlight>()) {}

namespace {

Answer answerOf(std::string_view code, std::string_view msg, std::string txHash = {}) {
  return Answer{std::string(code), std::string(msg), std::move(txHash)};
}

}  // namespace

Gate::Admission Gate::admit(const Request& request) {
  if (request.id.empty()) return {answerOf(kCodeIdEmpty, kMsgIdEmpty), std::nullopt};
  inFlight_->add(request.id);
  auto claimed = store_->claim(request);
  if (claimed && claimed->won) {
    return {std::nullopt, Ticket(inFlight_, request.id, claimed->entry.key)};
  }
  // No ticket exists on this path to give the count back, so it is done by hand.
  inFlight_->remove(request.id);
  if (!claimed) {
    return {answerOf(kCodeFailed, std::string(kMsgJournalClaim) + claimed.error().message()),
            std::nullopt};
  }
  const Entry& first = claimed->entry;
  if (!sameTransfer(first.request, request)) {
    return {answerOf(kCodeIdReused, kMsgIdReused), std::nullopt};
  }
  if (isFinal(first.state) && first.answer) return {*first.answer, std::nullopt};
  return {answerOf(kCodeInProgress, kMsgInProgress), std::nullopt};
}

std::optional<Answer> Gate::writeAhead(Ticket& ticket, const std::string& txHash,
                                       const std::string& signedTx,
                                       std::optional<std::uint64_t> nonce) {
  auto recorded = store_->recordSigned(ticket.key_, txHash, signedTx, nonce);
  if (recorded) {
    // The closing methods pass this state to the store as the one they expect in the row, so it
    // moves only once the write went through.
    ticket.state_ = State::Signed;
    return std::nullopt;
  }
  Answer answer =
      answerOf(kCodeFailed, std::string(kMsgJournalWriteAhead) + recorded.error().message());
  // Nothing was broadcast, so a retry may do the transfer afresh. When the entry was
  // ended meanwhile (recovery of a call that took too long), its answer stands.
  auto released = store_->release(ticket.key_);
  if (released && !*released) return settled(ticket.key_, answer);
  return answer;
}

Answer Gate::fail(Ticket& ticket, const Answer& answer) {
  auto done = store_->finish(ticket.key_, ticket.state_, State::Failed, answer, false);
  // False means the row was no longer in the ticket's state, so a recorded final answer wins; a
  // store error keeps the caller's answer.
  if (done && !*done) return settled(ticket.key_, answer);
  return answer;
}

Answer Gate::retryable(Ticket& ticket, const Answer& answer) {
  // Once signed bytes are recorded the claim can no longer be dropped, so the failure is made
  // final instead.
  if (ticket.state_ != State::Claimed) return fail(ticket, answer);
  auto released = store_->release(ticket.key_);
  if (released && !*released) return settled(ticket.key_, answer);
  return answer;
}

Answer Gate::succeed(Ticket& ticket, const Answer& answer, bool ledgerWritten) {
  // The journal holds the hash since the write ahead; should this last write fail, the
  // entry stays Signed and recovery finds the transaction on the chain.
  (void)store_->finish(ticket.key_, ticket.state_, State::Succeeded, answer, ledgerWritten);
  return answer;
}

Answer Gate::unknown(Ticket& ticket, const std::string& why) {
  (void)store_->note(ticket.key_, why, false);
  return answerOf(kCodeInProgress, std::string(kMsgOutcomeUnknown) + why + ")");
}

// The fallback is used when the row cannot be read, is gone or is not final.
Answer Gate::settled(std::uint64_t key, const Answer& fallback) {
  auto found = store_->findByKey(key);
  if (found && *found && isFinal((*found)->state) && (*found)->answer) return *(*found)->answer;
  return fallback;
}

}  // namespace corvane::journal
