#pragma once
// Metered forms of the interfaces a transfer runs over: each wraps the real one and
// times its steps for admin::Metrics (the chain's build and submit, Sealwright's sender
// check and signing, the ledger insert, the journal's writes, and the failures of the
// last two), so the pipeline stays one straight line that knows nothing of metrics. With
// metrics off the wrappers are not made at all: meter() hands back the object it was
// given.

#include <memory>
#include <vector>

#include "admin/metrics.h"
#include "admin/prometheus_metrics.h"
#include "chain/chain.h"
#include "journal/store.h"
#include "ledger/ledger.h"
#include "ledger/pool.h"
#include "transfer/sealwright.h"

namespace corvane::transfer {

// `metrics` is shared by every wrapper and lives as long as the longest of them.
std::shared_ptr<chain::Chain> meter(std::shared_ptr<chain::Chain> chain,
                                    std::shared_ptr<admin::Metrics> metrics);
std::vector<std::shared_ptr<chain::Chain>> meter(std::vector<std::shared_ptr<chain::Chain>> chains,
                                                 const std::shared_ptr<admin::Metrics>& metrics);
std::shared_ptr<SealwrightClient> meter(std::shared_ptr<SealwrightClient> sealwright,
                                        std::shared_ptr<admin::Metrics> metrics);
std::shared_ptr<ledger::Ledger> meter(std::shared_ptr<ledger::Ledger> ledger,
                                      std::shared_ptr<admin::Metrics> metrics);
// Every write of the journal (claim, signed record, answer, release, notes) is timed as the
// journal_write stage under its transfer's network; a failing one is counted. Reads pass.
std::shared_ptr<journal::Store> meter(std::shared_ptr<journal::Store> store,
                                      std::shared_ptr<admin::Metrics> metrics);

// The journal's counts for each scrape, read through `pool` (journal::takeCensus); a
// failed read leaves the journal's families out of that scrape.
admin::JournalSource journalSource(std::shared_ptr<ledger::ConnectionPool> pool);

}  // namespace corvane::transfer
