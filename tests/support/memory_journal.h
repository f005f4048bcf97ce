#pragma once
// A journal store in memory, for unit tests of the code above the store: the same rules
// as the MySQL store (one winner per id, state changes only from the state last seen),
// with switches that make a step fail on purpose. The MySQL store has its own tests.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "journal/store.h"

namespace corvane::testsupport {

class MemoryStore final : public journal::Store {
 public:
  // Make the next calls of a step fail with this text.
  std::optional<std::string> claimError;
  std::optional<std::string> recordError;
  std::optional<std::string> finishError;

  Result<journal::ClaimOutcome> claim(const journal::Request& request) override {
    std::lock_guard lock(mu_);
    if (claimError) return fail(*claimError);
    for (const auto& [key, e] : entries_) {
      if (e.request.id == request.id) return journal::ClaimOutcome{false, e};
    }
    journal::Entry e;
    e.key = ++last_;
    e.request = request;
    entries_[e.key] = e;
    return journal::ClaimOutcome{true, e};
  }

  Status recordSigned(std::uint64_t key, const std::string& txHash, const std::string& signedTx,
                      std::optional<std::uint64_t> nonce) override {
    std::lock_guard lock(mu_);
    if (recordError) return fail(*recordError);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.state != journal::State::Claimed) {
      return fail("the journal entry is no longer open");
    }
    it->second.state = journal::State::Signed;
    it->second.txHash = txHash;
    it->second.signedTx = signedTx;
    it->second.nonce = nonce;
    return {};
  }

  Result<bool> finish(std::uint64_t key, journal::State from, journal::State to,
                      const journal::Answer& answer, bool ledgerWritten) override {
    std::lock_guard lock(mu_);
    if (finishError) return fail(*finishError);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.state != from) return false;
    it->second.state = to;
    it->second.answer = answer;
    it->second.ledgerWritten = ledgerWritten;
    return true;
  }

  Result<bool> release(std::uint64_t key) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.state != journal::State::Claimed) return false;
    entries_.erase(it);
    return true;
  }

  Status markLedgerWritten(std::uint64_t key) override {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) it->second.ledgerWritten = true;
    return {};
  }

  Status note(std::uint64_t key, const std::string& text, bool countAttempt) override {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      it->second.note = text;
      if (countAttempt) ++it->second.attempts;
    }
    return {};
  }

  Result<std::optional<journal::Entry>> findByKey(std::uint64_t key) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::optional<journal::Entry>();
    return std::optional<journal::Entry>(it->second);
  }

  Result<std::optional<journal::Entry>> findById(const std::string& id) override {
    std::lock_guard lock(mu_);
    for (const auto& [key, e] : entries_) {
      if (e.request.id == id) return std::optional<journal::Entry>(e);
    }
    return std::optional<journal::Entry>();
  }

  Result<std::optional<journal::Entry>> findByHash(const std::string& txHash) override {
    std::lock_guard lock(mu_);
    for (const auto& [key, e] : entries_) {
      if (!txHash.empty() && e.txHash == txHash) return std::optional<journal::Entry>(e);
    }
    return std::optional<journal::Entry>();
  }

  // Every open entry: time does not pass here, so the quiet period is not looked at.
  Result<std::vector<journal::Entry>> unresolved(unsigned) override {
    std::lock_guard lock(mu_);
    std::vector<journal::Entry> out;
    for (const auto& [key, e] : entries_) {
      if (!journal::isFinal(e.state) ||
          (e.state == journal::State::Succeeded && !e.ledgerWritten)) {
        out.push_back(e);
      }
    }
    return out;
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  std::mutex mu_;
  std::uint64_t last_ = 0;
  std::map<std::uint64_t, journal::Entry> entries_;
};

}  // namespace corvane::testsupport
