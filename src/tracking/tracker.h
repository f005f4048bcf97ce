#pragma once
// The receipt tracker: follows every transfer that reached its chain until it is
// confirmed at the chain's depth or has failed, and replaces an Ethereum transaction the
// chain does not mine (a fee bump) when that is configured.
//
// A pass takes at most `batch` transfers, those looked at longest ago first, and leaves
// each alone for `quietMs` afterwards; the node calls of a pass are a few per transfer.
// Its state is in the database: a restarted process, or another one, goes on where the
// last pass stopped.
//
// Ethereum, per transfer:
//   a receipt for any of its hashes     mined in block N (success or reverted), with the
//                                       gas used and the fee; confirmations = head - N + 1;
//                                       success at the depth: confirmed; reverted: failed
//   no receipt, the sender's mined      dropped: another transaction took the nonce
//   count passed the nonce
//   no receipt, no node knows any hash  dropped; the nonce may be given again
//   pending for `bumpAfterBlocks`       replaced with raised fees (eth/fees.h), or stuck
//                                       when that would pass the fee cap ceiling
// TRON: GetTransactionInfoById gives the block, the result, the fee and the energy;
// confirmed at the depth, failed for a failed contract, or when the head block's time
// passed the transaction's expiration without it in a block.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "chain/eth/chain.h"
#include "chain/eth/client.h"
#include "chain/eth/transaction.h"
#include "chain/tron/client.h"
#include "common/bigint.h"
#include "journal/ledger_rows.h"
#include "tracking/tracked.h"

namespace corvane::tracking {

struct TrackerSettings {
  std::uint64_t ethDepth = 12;        // confirmations for "confirmed" on Ethereum
  std::uint64_t tronDepth = 19;       // and on TRON (a solidified block)
  unsigned batch = 50;                // transfers per pass at most
  unsigned quietMs = 4000;            // a transfer is looked at again after this long
  std::uint64_t bumpAfterBlocks = 0;  // 0: no fee bumps
  BigInt feeCapCeiling = 0;           // wei per gas; 0: no ceiling
};

// Signs a replacement: Sealwright signs, and the signed transaction must be the unsigned
// one signed by the sender (the same check as a transfer's).
class Resigner {
 public:
  virtual ~Resigner() = default;
  [[nodiscard]] virtual Result<eth::EthTx> sign(const std::string& sender,
                                                const eth::EthTx& unsignedTx) = 0;
};

struct PassReport {
  unsigned looked = 0;
  unsigned mined = 0;
  unsigned confirmed = 0;
  unsigned failed = 0;
  unsigned bumped = 0;
  unsigned stuck = 0;
  unsigned errors = 0;
};

class Tracker {
 public:
  Tracker(std::shared_ptr<TrackStore> store, TrackerSettings settings, eth::ClientSource eth,
          std::function<std::shared_ptr<tron::TronClient>()> tron,
          std::shared_ptr<Resigner> resigner, std::shared_ptr<journal::LedgerRows> ledger,
          std::function<void(const std::string& sender, std::uint64_t nonce)> forgetNonce);

  // A transfer the Ethereum node just accepted (EthChain's watcher).
  void watchEth(const eth::Submitted& s);
  // A TRON transfer the node accepted: its txid text and raw_data.expiration.
  void watchTron(const std::string& txid, const std::string& sender, std::int64_t expirationMs);

  [[nodiscard]] Result<PassReport> runOnce();

  const TrackerSettings& settings() const { return settings_; }

 private:
  void ethStep(Tracked& t, eth::EthClient& client, std::uint64_t head, PassReport& report);
  void tronStep(Tracked& t, tron::TronClient& client, std::uint64_t head, std::int64_t headTimeMs,
                PassReport& report);
  void bump(Tracked& t, eth::EthClient& client, std::uint64_t head, PassReport& report);

  std::shared_ptr<TrackStore> store_;
  TrackerSettings settings_;
  eth::ClientSource eth_;
  std::function<std::shared_ptr<tron::TronClient>()> tron_;
  std::shared_ptr<Resigner> resigner_;
  std::shared_ptr<journal::LedgerRows> ledger_;
  std::function<void(const std::string&, std::uint64_t)> forgetNonce_;
  std::mutex passMu_;  // one pass at a time in a process
};

}  // namespace corvane::tracking
