#pragma once
// Metered forms of the three interfaces a transfer runs over: each wraps the real one and
// times its steps for admin::Metrics (the chain's build and submit, Sealwright's sender
// check and signing, the ledger insert, and the ledger's failures), so the pipeline stays
// one straight line that knows nothing of metrics. With metrics off the wrappers are not
// made at all: meter() hands back the object it was given.

#include <memory>
#include <vector>

#include "admin/metrics.h"
#include "chain/chain.h"
#include "ledger/ledger.h"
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

}  // namespace corvane::transfer
