#pragma once
// The answer of the GetTransfer call: the journal's view of a transfer, or, for one the
// journal does not hold (the journal is off, or the transfer is older than it), the
// ledger row of a transfer that reached the chain.

#include "corvane.pb.h"
#include "journal/ledger_rows.h"
#include "journal/store.h"

namespace corvane::journal {

// `store` is null when the journal is off. By id when one is given, else by hash.
::service::GetTransferResponse lookupTransfer(Store* store, LedgerRows& ledger,
                                              const ::service::GetTransferRequest& req);

// The response fields of a journal entry, code "200".
::service::GetTransferResponse responseOf(const Entry& entry);

}  // namespace corvane::journal
