/*
 * Wires managed nonces and the receipt tracker into the process from its configuration. start
 * opens the tables first, then makes the nonce source, then the tracker with its store, and last
 * the loop. The hooks it returns in Started hold shared pointers to the nonce source and the
 * tracker, which keeps both alive while a hook exists. Either feature may run without the other.
 */
#include "tracking/setup.h"

#include <algorithm>
#include <chrono>

#include "journal/ledger_rows.h"
#include "log/log.h"
#include "tracking/mysql_nonces.h"
#include "tracking/mysql_tracks.h"
#include "tracking/resigner.h"

namespace corvane::tracking {

// quietMs is half the loop interval: Every = 8 gives 4000 ms, while 0 counts as 1 and gives 500
// ms.
TrackerSettings trackerSettings(const conf::trackingSetting& s) {
  TrackerSettings out;
  out.ethDepth = s.EthConfirmations;
  out.tronDepth = s.TronConfirmations;
  out.batch = std::max(1u, s.Batch);
  // A transfer is looked at about once a pass, even when several processes share the work.
  out.quietMs = std::max(1u, s.Every) * 1000 / 2;
  out.bumpAfterBlocks = s.BumpAfterBlocks;
  // Gwei to wei: 200 becomes 200000000000; 0 stays 0, which means no ceiling.
  out.feeCapCeiling = BigInt(s.MaxFeeCapGwei) * 1'000'000'000;
  return out;
}

Result<Started> start(const conf::Conf& settings,
                      const std::shared_ptr<ledger::MysqlLedger>& ledger,
                      std::shared_ptr<const transfer::NodeSet> nodes,
                      std::shared_ptr<transfer::SealwrightClient> sealwright) {
  Started out;
  if (!settings.ManagedNonces && !settings.Tracking.Enabled) return out;
  // The pool lives as long as the ledger that owns it.
  std::shared_ptr<ledger::ConnectionPool> pool(ledger, &ledger->pool());
  if (auto opened = openTables(*pool); !opened) {
    return fail("tracking tables: " + opened.error().message());
  }
  std::shared_ptr<MysqlNonceSource> nonces;
  if (settings.ManagedNonces) {
    nonces = std::make_shared<MysqlNonceSource>(pool, settings.Journal.Enabled);
    out.extras.ethNonces = nonces;
    out.extras.heldNonce = [nonces](const chain::Account& from) -> std::optional<std::uint64_t> {
      eth::Address who{};
      // Only an account as long as an Ethereum address can hold a nonce here; other lengths answer
      // nothing.
      if (from.bytes.size() != who.size()) return std::nullopt;
      std::copy(from.bytes.begin(), from.bytes.end(), who.begin());
      return nonces->heldNonce(who);
    };
    if (settings.Journal.Enabled) {
      out.recovered = [nonces](const journal::Entry& e) {
        // Entries without a nonce or with an unreadable sender are passed over; a failed write is
        // only logged.
        if (!e.nonce) return;
        auto who = eth::parseAddress(e.request.from);
        if (!who) return;
        if (auto kept = nonces->keepSent(*who, *e.nonce, e.txHash); !kept) {
          log::warn(log::serverLog(), "nonce record failed",
                    {{"from", e.request.from},
                     {"nonce", std::to_string(*e.nonce)},
                     {"txhash", e.txHash},
                     {"err", kept.error().message()}});
        }
      };
    }
  }
  if (!settings.Tracking.Enabled) return out;

  auto store = std::make_shared<MysqlTrackStore>(pool);
  out.store = store;
  // The node clients are asked for through callbacks during a pass, not fixed here, so a pass uses
  // the node that is current then.
  auto tracker = std::make_shared<Tracker>(
      store, trackerSettings(settings.Tracking), [nodes] { return nodes->currentEthClient(); },
      [nodes] { return nodes->currentTronClient(); },
      std::make_shared<SealwrightResigner>(std::move(sealwright)),
      std::make_shared<journal::MysqlLedgerRows>(pool, ledger),
      [nonces](const std::string& sender, std::uint64_t nonce) {
        // Null when managed nonces are off: there is no record to release.
        if (!nonces) return;
        auto who = eth::parseAddress(sender);
        if (!who) return;
        if (auto forgot = nonces->forget(senderKey(*who), nonce); !forgot) {
          log::warn(log::serverLog(), "nonce release failed",
                    {{"from", sender},
                     {"nonce", std::to_string(nonce)},
                     {"err", forgot.error().message()}});
        }
      });
  out.extras.ethWatch = [tracker](const eth::Submitted& s) { tracker->watchEth(s); };
  out.extras.tronWatch = [tracker](const tron::Submitted& s) {
    tracker->watchTron(s.txHash, s.sender, s.expirationMs);
  };
  // Same floor of one second as in trackerSettings, so that the quiet time stays half the
  // interval.
  out.loop = std::make_unique<TrackerLoop>(
      tracker, std::chrono::seconds(std::max(1u, settings.Tracking.Every)));
  out.loop->start();
  return out;
}

}  // namespace corvane::tracking
