/*
 * Looks a transfer up in the journal first and in the ledger second, and stops at the first row
 * found. Both kinds of row become the same response type, with `source` telling the caller where
 * it came from. A read error ends the lookup at once as a failure, so that it is not mistaken for
 * "not found".
 */
#include "journal/status.h"

#include "journal/codes.h"

namespace corvane::journal {
namespace {

using ::service::GetTransferResponse;

GetTransferResponse refusal(std::string_view code, std::string_view msg) {
  GetTransferResponse resp;
  resp.set_code(std::string(code));
  resp.set_msg(std::string(msg));
  return resp;
}

// A ledger row has no stored answer, rebroadcast count or note, so those response fields keep
// their protobuf defaults.
GetTransferResponse responseOf(const LedgerRow& row) {
  GetTransferResponse resp;
  resp.set_code(std::string(kCodeSuccess));
  resp.set_msg(std::string(kMsgSuccess));
  resp.set_source("ledger");
  resp.set_state("recorded");
  resp.set_id(row.id);
  resp.set_network(row.network);
  resp.set_coin(row.coin);
  resp.set_from(row.from);
  resp.set_to(row.to);
  resp.set_amount(row.amount);
  resp.set_txhash(row.txHash);
  resp.set_ledgerwritten(true);
  resp.set_createdat(row.createdAt);
  return resp;
}

}  // namespace

GetTransferResponse responseOf(const Entry& entry) {
  GetTransferResponse resp;
  resp.set_code(std::string(kCodeSuccess));
  resp.set_msg(std::string(kMsgSuccess));
  resp.set_source("journal");
  resp.set_state(std::string(stateName(entry.state)));
  resp.set_id(entry.request.id);
  resp.set_network(entry.request.network);
  resp.set_coin(entry.request.coin);
  resp.set_from(entry.request.from);
  resp.set_to(entry.request.to);
  resp.set_amount(entry.request.amount);
  resp.set_txhash(entry.txHash);
  // The code set above says that the lookup worked; how the transfer itself ended is told by these
  // three fields, which stay empty while the entry has no answer.
  if (entry.answer) {
    resp.set_answercode(entry.answer->code);
    resp.set_answermsg(entry.answer->msg);
    resp.set_answertxhash(entry.answer->txHash);
  }
  resp.set_ledgerwritten(entry.ledgerWritten);
  resp.set_rebroadcasts(entry.attempts);
  resp.set_note(entry.note);
  resp.set_createdat(entry.createdAt);
  resp.set_updatedat(entry.updatedAt);
  resp.set_finishedat(entry.finishedAt);
  return resp;
}

GetTransferResponse lookupTransfer(Store* store, LedgerRows& ledger,
                                   const ::service::GetTransferRequest& req) {
  const bool byId = !req.id().empty();
  if (!byId && req.txhash().empty()) return refusal(kCodeNoKey, kMsgNoKey);
  if (store != nullptr) {
    auto found = byId ? store->findById(req.id()) : store->findByHash(req.txhash());
    if (!found) return refusal(kCodeFailed, std::string(kMsgJournalRead) + found.error().message());
    // `found` is a result around an optional: the test before this one was for a failed read, this
    // one is for an absent entry.
    if (*found) return responseOf(**found);
  }
  auto row = byId ? ledger.findById(req.id()) : ledger.findByHash(req.txhash());
  if (!row) return refusal(kCodeFailed, "transfer ledger: " + row.error().message());
  if (*row) return responseOf(**row);
  // With the journal off a miss proves less, since a transfer that failed before reaching a chain
  // left no record; the message says so.
  if (store == nullptr) {
    return refusal(kCodeNotFound,
                   std::string(kMsgNotFound) +
                       " (the transfer journal is off: only transfers that reached a chain are "
                       "recorded)");
  }
  return refusal(kCodeNotFound, kMsgNotFound);
}

}  // namespace corvane::journal
