#pragma once
// What the transfer path and recovery need of the journal's storage. MysqlStore
// (journal/mysql_store.h) keeps it in the ledger's database; tests may use a fake.
//
// Every change of state is conditional on the state the caller last saw, checked and
// made in one database transaction, so that two processes (or a call and recovery) that
// race on one entry cannot both move it: the loser is told and must not act.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "journal/entry.h"

namespace corvane::journal {

struct ClaimOutcome {
  bool won = false;  // this call took the id; `entry` is the fresh entry
  Entry entry;       // otherwise the entry that holds the id already
};

class Store {
 public:
  virtual ~Store() = default;

  // Takes `request.id` for this transfer. Two claims of one id, from any processes at
  // once, cannot both win.
  [[nodiscard]] virtual Result<ClaimOutcome> claim(const Request& request) = 0;

  // Claimed -> Signed with the bytes that are about to be broadcast, and the managed nonce
  // they carry, if any. An error (also when the entry is no longer Claimed) means: do not
  // broadcast.
  [[nodiscard]] virtual Status recordSigned(std::uint64_t key, const std::string& txHash,
                                            const std::string& signedTx,
                                            std::optional<std::uint64_t> nonce) = 0;

  // `from` -> Succeeded or Failed with the answer the caller gets. False when the entry
  // is no longer in `from` (someone else ended it): the caller then reads what it holds.
  [[nodiscard]] virtual Result<bool> finish(std::uint64_t key, State from, State to,
                                            const Answer& answer, bool ledgerWritten) = 0;

  // Drops an entry still Claimed, so that the id can be claimed again: nothing of it was
  // signed that could reach a chain. False when it was no longer Claimed.
  [[nodiscard]] virtual Result<bool> release(std::uint64_t key) = 0;

  [[nodiscard]] virtual Status markLedgerWritten(std::uint64_t key) = 0;
  // Recovery's account of an entry it looked at but left open (or of a broadcast it made).
  [[nodiscard]] virtual Status note(std::uint64_t key, const std::string& text,
                                    bool countAttempt) = 0;

  [[nodiscard]] virtual Result<std::optional<Entry>> findByKey(std::uint64_t key) = 0;
  [[nodiscard]] virtual Result<std::optional<Entry>> findById(const std::string& id) = 0;
  // The entry whose signed transaction has this hash (the first, if several do).
  [[nodiscard]] virtual Result<std::optional<Entry>> findByHash(const std::string& txHash) = 0;

  // What recovery must look at: entries not final, and entries that succeeded without
  // their ledger row; only those not changed for `quietSeconds` (by the database's clock).
  [[nodiscard]] virtual Result<std::vector<Entry>> unresolved(unsigned quietSeconds) = 0;
};

}  // namespace corvane::journal
