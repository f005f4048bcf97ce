#pragma once
// Recovery: resolves the journal entries that a crash, a lost connection or a broadcast
// of unknown outcome left open. It only ever asks the chain, broadcasts bytes that were
// signed and recorded before, and writes rows; it never asks for a signature.
//
//   Claimed      nothing signed could have reached a chain: the claim is dropped, so a
//                retry of the id does the transfer afresh.
//   Signed       the chain knows the hash: succeeded. It does not: the stored bytes are
//                broadcast again; accepted: succeeded; refused (and still unknown): failed.
//                The chain cannot be asked: left for the next pass.
//   Succeeded    without its ledger row: the row is written.
//
// Entries changed in the last `quietSeconds`, and entries a call of this process is
// working on, are left alone. A Signed entry whose transaction is on the chain is handed
// to `onChain` (when set) before it is ended: its managed nonce is then taken for good.

#include <functional>
#include <memory>
#include <string>

#include "journal/ledger_rows.h"
#include "journal/store.h"

namespace corvane::journal {

struct Rebroadcast {
  bool accepted = false;
  std::string refusal;  // the chain's reason when not accepted
};

class ChainView {
 public:
  virtual ~ChainView() = default;
  // Whether the chain (pending or mined) has the transaction with this hash text.
  [[nodiscard]] virtual Result<bool> known(const std::string& network,
                                           const std::string& txHash) = 0;
  // Broadcasts the stored signed bytes (hex). An error when the call itself failed and
  // nothing is known; a refusal when the chain answered no.
  [[nodiscard]] virtual Result<Rebroadcast> rebroadcast(const std::string& network,
                                                        const std::string& signedTx) = 0;
};

struct RecoveryReport {
  unsigned released = 0;     // claims dropped
  unsigned succeeded = 0;    // entries found on the chain or accepted again
  unsigned failed = 0;       // entries the chain refused
  unsigned rebroadcast = 0;  // broadcasts made
  unsigned ledgerRows = 0;   // ledger rows written
  unsigned left = 0;         // entries left open for the next pass
};

class Recovery {
 public:
  Recovery(std::shared_ptr<Store> store, std::shared_ptr<ChainView> chain,
           std::shared_ptr<LedgerRows> ledger, std::function<bool(const Entry&)> busy = {},
           std::function<void(const Entry&)> onChain = {});

  // One pass over every open entry; an error only when the entries cannot be listed.
  [[nodiscard]] Result<RecoveryReport> runOnce(unsigned quietSeconds);

 private:
  void resolveSigned(const Entry& entry, RecoveryReport& report);
  void succeed(const Entry& entry, RecoveryReport& report);
  // Whether the entry's ledger row exists afterwards.
  bool ensureLedgerRow(const Entry& entry, RecoveryReport& report);

  std::shared_ptr<Store> store_;
  std::shared_ptr<ChainView> chain_;
  std::shared_ptr<LedgerRows> ledger_;
  std::function<bool(const Entry&)> busy_;
  std::function<void(const Entry&)> onChain_;
};

}  // namespace corvane::journal
