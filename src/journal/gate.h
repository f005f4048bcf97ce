#pragma once
// The journal's side of one Transfer call: the claim of its id, the record of the signed
// transaction before it is broadcast, and the final answer. The pipeline asks the gate at
// each step; the gate says what to answer whenever the step must not go ahead.
//
// Calls in flight are known to the gate, so that recovery in the same process never
// touches an entry a call is still working on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "journal/entry.h"
#include "journal/store.h"

namespace corvane::journal {

// The ids calls of this process are working on. An id counts from before its claim, so
// that recovery never sees a fresh claim as one left behind.
class InFlight {
 public:
  void add(const std::string& id);
  void remove(const std::string& id);
  bool contains(const std::string& id) const;
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::multiset<std::string> ids_;
};

// One claimed transfer. While it lives its entry counts as in flight.
class Ticket {
 public:
  // Takes over one count of `id` in `inFlight`.
  Ticket(std::shared_ptr<InFlight> inFlight, std::string id, std::uint64_t key);
  Ticket(Ticket&& other) noexcept;
  Ticket& operator=(Ticket&&) = delete;
  Ticket(const Ticket&) = delete;
  ~Ticket();

  std::uint64_t key() const { return key_; }
  State state() const { return state_; }

 private:
  friend class Gate;
  std::shared_ptr<InFlight> inFlight_;
  std::string id_;
  std::uint64_t key_;
  State state_ = State::Claimed;
};

class Gate {
 public:
  explicit Gate(std::shared_ptr<Store> store);

  // Exactly one of the two is set: the answer to give now (empty id, an id used for
  // another transfer, one in flight, the first answer of a finished one, a journal that
  // cannot be read), or the ticket of a fresh claim.
  struct Admission {
    std::optional<Answer> answer;
    std::optional<Ticket> ticket;
  };
  Admission admit(const Request& request);

  // Records the signed transaction and the managed nonce it carries, if any. nullopt:
  // broadcast it. Otherwise nothing may be broadcast and this is the answer.
  std::optional<Answer> writeAhead(Ticket& ticket, const std::string& txHash,
                                   const std::string& signedTx,
                                   std::optional<std::uint64_t> nonce = std::nullopt);

  // A definite failure: nothing reached the chain. A retry of the id gets the same answer.
  Answer fail(Ticket& ticket, const Answer& answer);
  // A failure before anything was signed that a retry may redo (a peer out of reach):
  // the claim is dropped.
  Answer retryable(Ticket& ticket, const Answer& answer);
  // The chain has the transaction; `ledgerWritten` says whether its ledger row exists.
  Answer succeed(Ticket& ticket, const Answer& answer, bool ledgerWritten);
  // The broadcast failed and the chain could not say whether it has the transaction:
  // the entry stays open for recovery, and the caller is told to ask again.
  Answer unknown(Ticket& ticket, const std::string& why);

  // Whether a call of this process is working on the entry.
  bool busy(const Entry& entry) const { return inFlight_->contains(entry.request.id); }
  std::shared_ptr<InFlight> inFlight() const { return inFlight_; }
  Store& store() { return *store_; }

 private:
  // What the entry says after someone else ended it, or `fallback`.
  Answer settled(std::uint64_t key, const Answer& fallback);

  std::shared_ptr<Store> store_;
  std::shared_ptr<InFlight> inFlight_;
};

}  // namespace corvane::journal
