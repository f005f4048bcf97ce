#pragma once
// Managed nonces and receipt tracking as the process starts them from its configuration.
// With neither key set nothing is opened or started: no table is created, no thread runs,
// and the chains are exactly those of a plain start.

#include <functional>
#include <memory>

#include "conf/conf.h"
#include "journal/entry.h"
#include "ledger/mysql_ledger.h"
#include "tracking/tracker_loop.h"
#include "transfer/node_set.h"
#include "transfer/pipeline.h"
#include "transfer/sealwright.h"

namespace corvane::tracking {

struct Started {
  transfer::ChainExtras extras;       // for transfer::chainsOver
  std::unique_ptr<TrackerLoop> loop;  // running; null with tracking off
  std::shared_ptr<TrackStore> store;  // for the status call; null with tracking off
  // For journal::Recovery's onChain: with managed nonces and the journal, the nonce of a
  // transfer recovery found on the chain is kept; empty otherwise.
  std::function<void(const journal::Entry&)> recovered;
};

// The tracker's settings from the configuration's.
TrackerSettings trackerSettings(const conf::trackingSetting& s);

// Brings the nonce and tracking tables up to date (a failure ends start-up), then makes
// the nonce source and starts the tracker as configured.
[[nodiscard]] Result<Started> start(const conf::Conf& settings,
                                    const std::shared_ptr<ledger::MysqlLedger>& ledger,
                                    std::shared_ptr<const transfer::NodeSet> nodes,
                                    std::shared_ptr<transfer::SealwrightClient> sealwright);

}  // namespace corvane::tracking
