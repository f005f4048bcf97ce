/*
 * Follows submitted transfers on their chain and advances their stored state. watchEth and
 * watchTron store a new record; runOnce later takes the due records from the store and hands each
 * to ethStep or tronStep, which ask the node, change the record in memory and write it back with
 * update. ethStep calls bump for a transaction that stays pending too long. The store carries the
 * state between passes, and the transfers of a pass share one head per chain. Node errors are
 * counted in the report and leave the transfer for a later pass.
 */
#include "tracking/tracker.h"

#include <chrono>

#include "chain/eth/builder.h"
#include "chain/eth/exchange.h"
#include "chain/eth/fees.h"
#include "common/hex.h"
#include "log/log.h"

namespace corvane::tracking {
namespace {

std::string decimal(const BigInt& v) { return v.str(); }

Context callContext() {
  return Context::withTimeout(Context::background(), std::chrono::seconds(10));
}

void logMoved(const Tracked& t, std::string_view what) {
  log::info(log::serverLog(), "tracked transfer moved",
            {{"network", t.network},
             {"txhash", t.originHash},
             {"state", std::string(trackStateName(t.state))},
             {"outcome", t.outcome},
             {"event", std::string(what)}});
}

// A failed record costs the transfer its tracking, never the transfer: it is logged.
void startTracking(TrackStore& store, const Tracked& t, const TrackedHash& h) {
  if (auto added = store.add(t, h); !added) {
    log::warn(log::serverLog(), "tracking record failed",
              {{"network", t.network}, {"txhash", t.originHash}, {"err", added.error().message()}});
  }
}

}  // namespace

// eth, tron, resigner, ledger and forgetNonce may be empty and are tested before use; the store is
// required.
Tracker::Tracker(std::shared_ptr<TrackStore> store, TrackerSettings settings, eth::ClientSource eth,
                 std::function<std::shared_ptr<tron::TronClient>()> tron,
                 std::shared_ptr<Resigner> resigner, std::shared_ptr<journal::LedgerRows> ledger,
                 std::function<void(const std::string&, std::uint64_t)> forgetNonce)
    : store_(std::move(store)),
      settings_(std::move(settings)),
      eth_(std::move(eth)),
      tron_(std::move(tron)),
      resigner_(std::move(resigner)),
      ledger_(std::move(ledger)),
      forgetNonce_(std::move(forgetNonce)) {}

void Tracker::watchEth(const eth::Submitted& s) {
  Tracked t;
  t.network = "eth";
  t.originHash = s.txHash;
  t.sender = s.sender;
  t.nonce = s.tx.nonce;
  // Kept because bump builds the replacement from this text. If it cannot be made the field stays
  // empty, and the transfer is still followed by its hash.
  auto text = eth::marshalJEthTx(s.tx);
  TrackedHash h{s.txHash, decimal(s.tx.maxPriorityFeePerGas), decimal(s.tx.maxFeePerGas),
                text ? *text : std::string(), ""};
  startTracking(*store_, t, h);
}

void Tracker::watchTron(const std::string& txid, const std::string& sender,
                        std::int64_t expirationMs) {
  Tracked t;
  t.network = "tron";
  t.originHash = txid;
  t.sender = sender;
  t.expirationMs = expirationMs;
  startTracking(*store_, t, TrackedHash{txid, "", "", "", ""});
}

Result<PassReport> Tracker::runOnce() {
  std::lock_guard pass(passMu_);
  auto due = store_->due(settings_.batch, settings_.quietMs);
  if (!due) return due.error();
  PassReport report;
  std::shared_ptr<eth::EthClient> ethClient;
  std::optional<std::uint64_t> ethHead;
  std::shared_ptr<tron::TronClient> tronClient;
  std::optional<std::pair<std::uint64_t, std::int64_t>> tronHead;
  for (Tracked& t : *due) {
    ++report.looked;
    if (t.network == "eth") {
      // The head is read when the first Ethereum transfer comes up and then serves the whole pass.
      // A failure leaves ethHead unset, so the next transfer tries again; a set head implies a
      // non-null client, which the ethStep call dereferences.
      if (!ethHead) {
        ethClient = eth_ ? eth_() : nullptr;
        if (!ethClient) {
          ++report.errors;
          continue;
        }
        auto head = ethClient->blockNumber(callContext());
        if (!head) {
          ++report.errors;
          continue;
        }
        ethHead = *head;
      }
      ethStep(t, *ethClient, *ethHead, report);
    } else if (t.network == "tron") {
      if (!tronHead) {
        tronClient = tron_ ? tron_() : nullptr;
        if (!tronClient) {
          ++report.errors;
          continue;
        }
        auto block = tronClient->getNowBlock();
        if (!block) {
          ++report.errors;
          continue;
        }
        tronHead =
            std::make_pair(static_cast<std::uint64_t>(block->block_header().raw_data().number()),
                           block->block_header().raw_data().timestamp());
      }
      tronStep(t, *tronClient, tronHead->first, tronHead->second, report);
    }
  }
  return report;
}

void Tracker::ethStep(Tracked& t, eth::EthClient& client, std::uint64_t head, PassReport& report) {
  const TrackState before = t.state;
  // The newest hash first: after a bump the replacement is the likelier one.
  for (auto it = t.hashes.rbegin(); it != t.hashes.rend(); ++it) {
    auto receipt = client.transactionReceipt(callContext(), it->txHash);
    // With one answer lacking, nothing can be concluded from the other hashes; the state stays and
    // a later pass asks again.
    if (!receipt) {
      ++report.errors;
      t.note = "receipt: " + receipt.error().message();
      (void)store_->update(t);
      return;
    }
    if (!*receipt) continue;
    const eth::Receipt& r = **receipt;
    t.minedHash = it->txHash;
    t.blockNumber = r.blockNumber;
    t.gasUsed = r.gasUsed;
    t.fee = decimal(BigInt(r.gasUsed) * r.effectiveGasPrice);
    // The block itself counts as one: head 111 and block 100 give 12, enough for a depth of 12.
    // The head was read earlier in the pass, so a receipt may lie in a newer block; 0 then avoids
    // an unsigned wrap.
    t.confirmations = head >= r.blockNumber ? head - r.blockNumber + 1 : 0;
    t.note.clear();
    if (!r.success) {
      t.outcome = "reverted";
      t.state = TrackState::Failed;
    } else {
      t.outcome = "success";
      t.state = t.confirmations >= settings_.ethDepth ? TrackState::Confirmed : TrackState::Mined;
    }
    // A transfer may stay Mined over several passes and is counted on the change only; Confirmed
    // and Failed are not watched again, so they need no such test.
    if (before != TrackState::Mined && t.state == TrackState::Mined) ++report.mined;
    if (t.state == TrackState::Confirmed) ++report.confirmed;
    if (t.state == TrackState::Failed) ++report.failed;
    (void)store_->update(t);
    if (t.state != before) logMoved(t, "receipt");
    return;
  }
  // No receipt for any hash. A block that had it may have been replaced (a reorganisation):
  // such a transfer is pending again.
  if (t.state == TrackState::Mined) {
    t.state = TrackState::Pending;
    t.minedHash.clear();
    t.blockNumber.reset();
    t.confirmations = 0;
  }
  // Starts the wait for a fee bump, at the first look that finds no receipt.
  if (!t.firstBlock) t.firstBlock = head;
  if (t.nonce) {
    auto sender = eth::parseAddress(t.sender);
    if (sender) {
      auto mined = client.minedNonce(callContext(), *sender);
      // The count is also the next nonce to be mined: for nonce 7, a count of 7 means not used yet
      // and 8 means used. If the count cannot be read, the checks below decide.
      if (mined && *mined > *t.nonce) {
        // Another transaction took the nonce. Ask once more for receipts: ours may have
        // been mined between the two questions.
        for (const TrackedHash& h : t.hashes) {
          auto again = client.transactionReceipt(callContext(), h.txHash);
          if (!again || *again) return;  // the next pass reads it
        }
        // The nonce is not handed back here, since the chain has used it.
        t.state = TrackState::Failed;
        t.outcome = "dropped";
        t.note = "another transaction took nonce " + std::to_string(*t.nonce);
        ++report.failed;
        (void)store_->update(t);
        logMoved(t, "dropped");
        return;
      }
    }
  }
  bool known = false;
  for (const TrackedHash& h : t.hashes) {
    auto has = client.transactionKnown(callContext(), h.txHash);
    // A node error must not read as unknown: that would drop a live transfer and release its
    // nonce.
    if (!has) {
      ++report.errors;
      return;
    }
    if (*has) {
      known = true;
      break;
    }
  }
  if (!known) {
    t.state = TrackState::Failed;
    t.outcome = "dropped";
    t.note = "no node knows the transaction";
    ++report.failed;
    (void)store_->update(t);
    // The node knows none of the hashes and the nonce was not seen as used, so it is handed back.
    if (t.nonce && forgetNonce_) forgetNonce_(t.sender, *t.nonce);
    logMoved(t, "dropped");
    return;
  }
  // Counted from the last bump, or from firstBlock before any: with bumpAfterBlocks 20 and
  // firstBlock 100, the first bump is due at head 120, and after a bump there the next at 140. A
  // Stuck transfer fails the test for Pending and is not bumped again.
  const std::uint64_t since = t.lastBumpBlock ? *t.lastBumpBlock : *t.firstBlock;
  if (t.state == TrackState::Pending && settings_.bumpAfterBlocks > 0 && resigner_ &&
      head >= since + settings_.bumpAfterBlocks) {
    bump(t, client, head, report);
    return;
  }
  (void)store_->update(t);
}

// Copies the newest transaction with higher fees, has it signed, records it and only then sends
// it. A return before addHash leaves the hash list and bumps as they were.
void Tracker::bump(Tracked& t, eth::EthClient& client, std::uint64_t head, PassReport& report) {
  if (t.hashes.empty()) return;
  auto last = eth::unmarshalJEthTx(t.hashes.back().signedTx);
  if (!last) {
    t.note = "fee bump: the last transaction cannot be read: " + last.error().message();
    (void)store_->update(t);
    return;
  }
  auto header = client.latestHeader(callContext());
  auto tip = client.maxPriorityFeePerGas(callContext());
  if (!header || !tip || !header->baseFeePerGas) {
    ++report.errors;
    t.note = "fee bump: the node's fees cannot be read";
    (void)store_->update(t);
    return;
  }
  // Raised from the fees of the newest hash, not the first, so increases add up over several
  // bumps.
  auto fees =
      eth::bumpedFees(eth::BumpInputs{eth::Fees{last->maxPriorityFeePerGas, last->maxFeePerGas},
                                      *header->baseFeePerGas, *tip, settings_.feeCapCeiling});
  if (!fees) {
    t.state = TrackState::Stuck;
    t.note = "fee bump: the next fee cap would pass the ceiling of " +
             decimal(settings_.feeCapCeiling) + " wei";
    ++report.stuck;
    (void)store_->update(t);
    logMoved(t, "stuck");
    return;
  }
  // The copy keeps the nonce, so at most one of the transactions can be mined. The old signature
  // does not cover the new fees, so it is cleared before signing.
  eth::EthTx replacement = *last;
  replacement.maxPriorityFeePerGas = fees->tip;
  replacement.maxFeePerGas = fees->feeCap;
  replacement.v = 0;
  replacement.r = 0;
  replacement.s = 0;
  auto signedTx = resigner_->sign(t.sender, replacement);
  if (!signedTx) {
    t.note = "fee bump: " + signedTx.error().message();
    (void)store_->update(t);
    return;
  }
  const std::string hash = eth::ethTxHashText(*signedTx);
  auto text = eth::marshalJEthTx(*signedTx);
  if (!text) return;
  // Written before the broadcast: every hash that may reach the chain is known.
  TrackedHash added{hash, decimal(fees->tip), decimal(fees->feeCap), *text, ""};
  auto recorded = store_->addHash(t, added, head);
  // False means another pass bumped first: if two processes both read bumps as 0, one moves it to
  // 1 and sends, and the other stops here.
  if (!recorded || !*recorded) return;
  // Mirrors in memory what addHash has recorded; update does not write bumps or hashes. With
  // lastBumpBlock set, even a refused broadcast starts a new wait.
  ++t.bumps;
  t.lastBumpBlock = head;
  t.hashes.push_back(std::move(added));
  auto sent = client.sendRawTransaction(callContext(), eth::binaryForm(*signedTx));
  t.note = sent ? "replaced by " + hash : "fee bump refused: " + sent.error().message();
  (void)store_->update(t);
  if (!sent) return;
  ++report.bumped;
  logMoved(t, "fee bump");
  // The replacement reached the node: it gets its own ledger row, like every hash that
  // reached the chain, with the transfer's fields.
  if (ledger_) {
    // The first hash's row supplies the fields; with no such row, or a failed lookup, none is
    // added and the bump stands.
    auto first = ledger_->findByHash(t.originHash);
    if (first && *first) {
      ledger::TransferRecord row;
      row.TxId = (*first)->id;
      row.Network = (*first)->network;
      row.Coin = (*first)->coin;
      row.From = (*first)->from;
      row.To = (*first)->to;
      row.Amount = (*first)->amount;
      row.TxHash = hash;
      if (auto saved = ledger_->insert(row); !saved) {
        log::warn(log::serverLog(), "save transaction to mysql failed",
                  {{"id", row.TxId}, {"txhash", hash}, {"err", saved.error().message()}});
      }
    }
  }
}

// Asks for one hash only, as TRON transfers are not bumped. headTimeMs is the head block's own
// time, so expiry is judged by the chain's clock and not by this machine's.
void Tracker::tronStep(Tracked& t, tron::TronClient& client, std::uint64_t head,
                       std::int64_t headTimeMs, PassReport& report) {
  const TrackState before = t.state;
  auto id = hexDecode(t.originHash.rfind("0x", 0) == 0 ? t.originHash.substr(2) : t.originHash);
  if (!id) {
    t.state = TrackState::Failed;
    t.outcome = "failed: the txid does not read as hex";
    (void)store_->update(t);
    return;
  }
  auto info = client.getTransactionInfoById(*id);
  if (!info) {
    ++report.errors;
    t.note = "GetTransactionInfoById: " + info.error().message();
    (void)store_->update(t);
    return;
  }
  if (!t.firstBlock) t.firstBlock = head;
  if (info->blocknumber() > 0) {
    const auto block = static_cast<std::uint64_t>(info->blocknumber());
    t.minedHash = t.originHash;
    t.blockNumber = block;
    t.fee = std::to_string(info->fee());
    t.energy = static_cast<std::uint64_t>(info->receipt().energy_usage_total());
    // Head 119 and block 101 give 19, which meets a depth of 19; a block past the head gives 0.
    t.confirmations = head >= block ? head - block + 1 : 0;
    t.note.clear();
    if (info->result() == protocol::TransactionInfo::FAILED) {
      t.state = TrackState::Failed;
      t.outcome = "failed: " + info->resmessage();
      ++report.failed;
    } else {
      t.outcome = "success";
      t.state = t.confirmations >= settings_.tronDepth ? TrackState::Confirmed : TrackState::Mined;
      if (t.state == TrackState::Confirmed) ++report.confirmed;
      if (before != TrackState::Mined && t.state == TrackState::Mined) ++report.mined;
    }
  } else if (t.expirationMs && headTimeMs > *t.expirationMs) {
    // The chain no longer accepts it: it was never put in a block, and never will be.
    t.state = TrackState::Failed;
    t.outcome = "expired";
    t.note = "not in a block before its expiration";
    ++report.failed;
  }
  (void)store_->update(t);
  if (t.state != before) logMoved(t, t.outcome);
}

}  // namespace corvane::tracking
