/*
 * Takes the entries that have been quiet long enough and brings each one to an end, or leaves it
 * for a later pass. Claims are released, signed entries are settled by asking the chain and if
 * need be sending the stored bytes again, and succeeded entries get their missing ledger row. The
 * list is a snapshot taken without locks, so the store's own state check at release and finish
 * decides whether a change still applies. A failure on one entry is logged or counted and does not
 * stop the pass.
 */
#include "journal/recovery.h"

#include "journal/codes.h"
#include "log/log.h"

namespace corvane::journal {
namespace {

void logResolved(const Entry& entry, std::string_view outcome) {
  log::info(log::serverLog(), "journal entry resolved",
            {{"id", entry.request.id},
             {"network", entry.request.network},
             {"txhash", entry.txHash},
             {"outcome", std::string(outcome)}});
}

void logLeft(const Entry& entry, const std::string& why) {
  log::warn(log::serverLog(), "journal entry left open",
            {{"id", entry.request.id},
             {"network", entry.request.network},
             {"txhash", entry.txHash},
             {"err", why}});
}

}  // namespace

Recovery::Recovery(std::shared_ptr<Store> store, std::shared_ptr<ChainView> chain,
                   std::shared_ptr<LedgerRows> ledger, std::function<bool(const Entry&)> busy,
                   std::function<void(const Entry&)> onChain)
    : store_(std::move(store)),
      chain_(std::move(chain)),
      ledger_(std::move(ledger)),
      busy_(std::move(busy)),
      onChain_(std::move(onChain)) {}

Result<RecoveryReport> Recovery::runOnce(unsigned quietSeconds) {
  auto entries = store_->unresolved(quietSeconds);
  if (!entries) return entries.error();
  RecoveryReport report;
  for (const Entry& entry : *entries) {
    // Asked per entry and not once for the list, since a call may have started on an id after the
    // list was read.
    if (busy_ && busy_(entry)) continue;
    switch (entry.state) {
      case State::Claimed: {
        auto released = store_->release(entry.key);
        if (!released) {
          ++report.left;
          logLeft(entry, released.error().message());
        } else if (*released) {
          // Counted only when the row was really deleted; false means the claim moved on after it
          // was listed, which leaves nothing to do.
          ++report.released;
          logResolved(entry, "released");
        }
        break;
      }
      case State::Signed: resolveSigned(entry, report); break;
      case State::Succeeded:
        if (!entry.ledgerWritten && ensureLedgerRow(entry, report)) {
          (void)store_->markLedgerWritten(entry.key);
        }
        break;
      case State::Failed: break;
    }
  }
  return report;
}

void Recovery::resolveSigned(const Entry& entry, RecoveryReport& report) {
  const std::string& network = entry.request.network;
  auto known = chain_->known(network, entry.txHash);
  // Without an answer from the chain nothing is sent or ended. The note passes false because no
  // broadcast was made, so `attempts` stays as it is.
  if (!known) {
    std::string why = "the chain cannot be asked: " + known.error().message();
    (void)store_->note(entry.key, why, false);
    ++report.left;
    logLeft(entry, why);
    return;
  }
  if (*known) {
    succeed(entry, report);
    return;
  }
  auto sent = chain_->rebroadcast(network, entry.signedTx);
  // Counted before the result is looked at, so failed and refused broadcasts are included.
  ++report.rebroadcast;
  if (!sent) {
    std::string why = "rebroadcast failed: " + sent.error().message();
    (void)store_->note(entry.key, why, true);
    ++report.left;
    logLeft(entry, why);
    return;
  }
  (void)store_->note(
      entry.key, sent->accepted ? "rebroadcast" : "rebroadcast refused: " + sent->refusal, true);
  if (sent->accepted) {
    succeed(entry, report);
    return;
  }
  // A refusal can mean the chain took the transaction between the two questions (a
  // "nonce too low" for the very transaction, a duplicate): ask once more.
  auto again = chain_->known(network, entry.txHash);
  if (!again) {
    ++report.left;
    logLeft(entry, again.error().message());
    return;
  }
  if (*again) {
    succeed(entry, report);
    return;
  }
  // Reached only when the chain refused the bytes and then, asked again, still did not know the
  // hash. Either fact alone would not justify a final failure.
  Answer answer{std::string(kCodeFailed), std::string(kMsgNotOnChain) + sent->refusal, ""};
  auto done = store_->finish(entry.key, State::Signed, State::Failed, answer, false);
  if (done && *done) {
    ++report.failed;
    logResolved(entry, "failed");
  } else {
    // The finish failed or the entry had already left Signed; either way this pass did not end it.
    ++report.left;
  }
}

void Recovery::succeed(const Entry& entry, RecoveryReport& report) {
  // Before the entry ends, so that its nonce is held all along: by the entry while it is
  // Signed, by what onChain wrote once it is not.
  if (onChain_) onChain_(entry);
  // A row that could not be written does not hold up the success: the entry ends with
  // `ledger_written` 0, and a later pass lists it again and retries the row alone.
  bool written = ensureLedgerRow(entry, report);
  Answer answer{std::string(kCodeSuccess), std::string(kMsgSuccess), entry.txHash};
  auto done = store_->finish(entry.key, State::Signed, State::Succeeded, answer, written);
  if (done && *done) {
    ++report.succeeded;
    logResolved(entry, "succeeded");
  } else {
    ++report.left;
  }
}

bool Recovery::ensureLedgerRow(const Entry& entry, RecoveryReport& report) {
  auto has = ledger_->has(entry.txHash);
  if (has && *has) return true;
  // When the lookup itself failed, the row may well exist, so inserting now could write it twice.
  if (!has) return false;
  ledger::TransferRecord record;
  record.TxId = entry.request.id;
  record.Network = entry.request.network;
  record.Coin = entry.request.coin;
  record.From = entry.request.from;
  record.To = entry.request.to;
  record.Amount = entry.request.amount;
  record.TxHash = entry.txHash;
  if (auto saved = ledger_->insert(record); !saved) {
    // A call finishing the same transfer may have written it meanwhile.
    auto now = ledger_->has(entry.txHash);
    return now && *now;
  }
  // Counts only rows inserted here, not those found already present.
  ++report.ledgerRows;
  return true;
}

}  // namespace corvane::journal
