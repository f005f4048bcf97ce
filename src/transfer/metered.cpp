/*
 * Wraps the chain, Sealwright, ledger and journal interfaces so that chosen calls are timed on
 * their way to the real object, whose results come back unchanged. The meter() overloads decide
 * once, at wiring time, whether a wrapper is made. Chain and Sealwright wrappers only time, while
 * the ledger and journal wrappers also count failed writes. The journal wrapper alone keeps state:
 * a map from key to network, filled by a won claim and emptied by the write that ends the
 * transfer. journalSource stands apart and reads the journal's counts on demand.
 */
#include "transfer/metered.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "journal/census.h"

namespace corvane::transfer {

namespace {

using admin::Stage;
using admin::StageTimer;

class MeteredChain final : public chain::Chain {
 public:
  // network_ is read through inner_, since the parameter has already been moved from. That needs a
  // non-null chain, which meter() checks before it constructs this.
  MeteredChain(std::shared_ptr<chain::Chain> inner, std::shared_ptr<admin::Metrics> metrics)
      : inner_(std::move(inner)),
        metrics_(std::move(metrics)),
        network_(chain::networkName(inner_->network())) {}

  chain::Network network() const override { return inner_->network(); }

  Result<std::unique_ptr<chain::Tx>> build(const chain::Asset& asset, const chain::Account& from,
                                           const chain::Account& to,
                                           const BigInt& amount) override {
    // The timer's scope ends after the return value is made, so it spans the whole inner call,
    // failed builds included.
    StageTimer timer(*metrics_, network_, Stage::Build);
    return inner_->build(asset, from, to, amount);
  }
  Result<std::string> exchangeText(const chain::Tx& built) const override {
    return inner_->exchangeText(built);
  }
  Result<std::unique_ptr<chain::Tx>> readSigned(std::string_view text) const override {
    return inner_->readSigned(text);
  }
  Status checkSigned(const chain::Tx& built, const chain::Tx& signedTx,
                     const chain::Account& sender) const override {
    return inner_->checkSigned(built, signedTx, sender);
  }
  Status submit(const Context& ctx, const chain::Tx& signedTx) override {
    StageTimer timer(*metrics_, network_, Stage::Submit);
    return inner_->submit(ctx, signedTx);
  }
  std::string hashText(const chain::Tx& built, const chain::Tx& signedTx) const override {
    return inner_->hashText(built, signedTx);
  }
  Bytes signedBytes(const chain::Tx& signedTx) const override {
    return inner_->signedBytes(signedTx);
  }
  // This call and resend take a Context as submit does, but pass straight through without a stage
  // of their own.
  Result<bool> known(const Context& ctx, const std::string& txHash) override {
    return inner_->known(ctx, txHash);
  }
  Result<chain::Resent> resend(const Context& ctx, const Bytes& signedBytes) override {
    return inner_->resend(ctx, signedBytes);
  }

 private:
  // Must stay declared before network_: members are initialized in declaration order, and network_
  // is computed from this one.
  std::shared_ptr<chain::Chain> inner_;
  std::shared_ptr<admin::Metrics> metrics_;
  std::string_view network_;  // a static text
};

// Times GetIndex under the SenderCheck stage and Sign under its own. Failures are returned but not
// counted here, unlike those of the ledger and journal wrappers.
class MeteredSealwright final : public SealwrightClient {
 public:
  MeteredSealwright(std::shared_ptr<SealwrightClient> inner,
                    std::shared_ptr<admin::Metrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  // The request's network is the caller's text; the metrics bound its label values.
  Result<::service::KeyResponse> GetIndex(const Context& ctx,
                                          const ::service::GetIndexRequest& req) override {
    StageTimer timer(*metrics_, req.network(), Stage::SenderCheck);
    return inner_->GetIndex(ctx, req);
  }
  Result<::service::SignResponse> Sign(const Context& ctx,
                                       const ::service::SignRequest& req) override {
    StageTimer timer(*metrics_, req.network(), Stage::Sign);
    return inner_->Sign(ctx, req);
  }

 private:
  std::shared_ptr<SealwrightClient> inner_;
  std::shared_ptr<admin::Metrics> metrics_;
};

class MeteredLedger final : public ledger::Ledger {
 public:
  MeteredLedger(std::shared_ptr<ledger::Ledger> inner, std::shared_ptr<admin::Metrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  Status insert(ledger::TransferRecord& record) override {
    // The record's network outlives the timer (the insert does not change it).
    const std::string network = record.Network;
    StageTimer timer(*metrics_, network, Stage::LedgerInsert);
    Status saved = inner_->insert(record);
    // Ended before the failure is counted, so the time covers the insert alone.
    timer.finish();
    // The caller logs the lost row; this counts it, so log and metrics agree.
    if (!saved) metrics_->ledgerWriteFailed();
    return saved;
  }

 private:
  std::shared_ptr<ledger::Ledger> inner_;
  std::shared_ptr<admin::Metrics> metrics_;
};

// Later writes identify a transfer only by key, so the network label has to be remembered from the
// claim. Claim and later writes must therefore go through the same wrapper object, as the map
// belongs to it.
class MeteredStore final : public journal::Store {
 public:
  MeteredStore(std::shared_ptr<journal::Store> inner, std::shared_ptr<admin::Metrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  Result<journal::ClaimOutcome> claim(const journal::Request& request) override {
    auto claimed = timed(request.network, [&] { return inner_->claim(request); });
    // Only a won claim is remembered, and only now, because the key comes from the returned entry.
    // A claim that was not won adds nothing to the map.
    if (claimed && claimed->won) remember(claimed->entry.key, request.network);
    return claimed;
  }
  Status recordSigned(std::uint64_t key, const std::string& txHash, const std::string& signedTx,
                      std::optional<std::uint64_t> nonce) override {
    // The temporary string from networkOf lives until this full expression ends, so the reference
    // that timed() and its timer use stays valid throughout the write.
    return timed(networkOf(key),
                 [&] { return inner_->recordSigned(key, txHash, signedTx, nonce); });
  }
  // The key is dropped only when the call itself succeeded; a result holding false counts as
  // success here. For example, Failed with ledgerWritten false forgets the key, any other target
  // state with ledgerWritten false keeps it for markLedgerWritten, and an error keeps it so that a
  // repeated finish still has its network.
  Result<bool> finish(std::uint64_t key, journal::State from, journal::State to,
                      const journal::Answer& answer, bool ledgerWritten) override {
    auto done =
        timed(networkOf(key), [&] { return inner_->finish(key, from, to, answer, ledgerWritten); });
    // A success still without its ledger row has one more write (markLedgerWritten).
    if (done && (ledgerWritten || to == journal::State::Failed)) forget(key);
    return done;
  }
  Result<bool> release(std::uint64_t key) override {
    auto released = timed(networkOf(key), [&] { return inner_->release(key); });
    // Dropped whatever the result, and only after the lookup above has used it. A later write with
    // this key is timed with an empty network name.
    forget(key);
    return released;
  }
  Status markLedgerWritten(std::uint64_t key) override {
    auto marked = timed(networkOf(key), [&] { return inner_->markLedgerWritten(key); });
    // This ends the life of a key that finish left in the map, also when the write failed.
    forget(key);
    return marked;
  }
  Status note(std::uint64_t key, const std::string& text, bool countAttempt) override {
    return timed(networkOf(key), [&] { return inner_->note(key, text, countAttempt); });
  }

  Result<std::optional<journal::Entry>> findByKey(std::uint64_t key) override {
    return inner_->findByKey(key);
  }
  Result<std::optional<journal::Entry>> findById(const std::string& id) override {
    return inner_->findById(id);
  }
  Result<std::optional<journal::Entry>> findByHash(const std::string& txHash) override {
    return inner_->findByHash(txHash);
  }
  Result<std::vector<journal::Entry>> unresolved(unsigned quietSeconds) override {
    return inner_->unresolved(quietSeconds);
  }

 private:
  // Runs one journal write under a timer and counts it if it fails. The write must return
  // something that tests false on failure, such as Status or Result; a Result<bool> holding false
  // is a completed write and is not counted. The callable runs before this returns, so callers can
  // capture their arguments by reference.
  template <class Write>
  std::invoke_result_t<Write&> timed(const std::string& network, Write&& write) {
    StageTimer timer(*metrics_, network, Stage::JournalWrite);
    auto written = write();
    timer.finish();
    if (!written) metrics_->journalWriteFailed();
    return written;
  }

  // The network of a transfer this process claimed: the later writes carry only the key.
  // An entry from before a restart (seen by recovery) shows under "other".
  std::string networkOf(std::uint64_t key) {
    // Returns a copy, because another thread may erase the entry as soon as the lock is released.
    std::lock_guard lock(mu_);
    auto it = networks_.find(key);
    return it == networks_.end() ? std::string() : it->second;
  }
  void remember(std::uint64_t key, const std::string& network) {
    std::lock_guard lock(mu_);
    networks_[key] = network;
  }
  void forget(std::uint64_t key) {
    std::lock_guard lock(mu_);
    // Erasing an unknown key does nothing, so entries claimed by an earlier process need no
    // special case.
    networks_.erase(key);
  }

  std::shared_ptr<journal::Store> inner_;
  std::shared_ptr<admin::Metrics> metrics_;
  // Held only for the map lookups and changes, never across a call to the inner store, so a slow
  // write does not hold up the others here.
  std::mutex mu_;
  std::map<std::uint64_t, std::string> networks_;  // guarded by mu_
};

// A null pointer means metrics are off, just as a disabled object does; the null test must come
// first.
bool on(const std::shared_ptr<admin::Metrics>& metrics) { return metrics && metrics->enabled(); }

}  // namespace

std::shared_ptr<chain::Chain> meter(std::shared_ptr<chain::Chain> chain,
                                    std::shared_ptr<admin::Metrics> metrics) {
  // A null chain is handed back as it came, because the wrapper's constructor would dereference
  // it.
  if (!chain || !on(metrics)) return chain;
  return std::make_shared<MeteredChain>(std::move(chain), std::move(metrics));
}

std::vector<std::shared_ptr<chain::Chain>> meter(std::vector<std::shared_ptr<chain::Chain>> chains,
                                                 const std::shared_ptr<admin::Metrics>& metrics) {
  // Each slot is emptied by the move and refilled by the assignment, so order and size stay the
  // same and null entries stay null.
  for (auto& c : chains) c = meter(std::move(c), metrics);
  return chains;
}

std::shared_ptr<SealwrightClient> meter(std::shared_ptr<SealwrightClient> sealwright,
                                        std::shared_ptr<admin::Metrics> metrics) {
  if (!sealwright || !on(metrics)) return sealwright;
  return std::make_shared<MeteredSealwright>(std::move(sealwright), std::move(metrics));
}

std::shared_ptr<ledger::Ledger> meter(std::shared_ptr<ledger::Ledger> ledger,
                                      std::shared_ptr<admin::Metrics> metrics) {
  if (!ledger || !on(metrics)) return ledger;
  return std::make_shared<MeteredLedger>(std::move(ledger), std::move(metrics));
}

// Each call makes a wrapper with its own empty map, so two wrappers around one store would not
// know each other's claims.
std::shared_ptr<journal::Store> meter(std::shared_ptr<journal::Store> store,
                                      std::shared_ptr<admin::Metrics> metrics) {
  if (!store || !on(metrics)) return store;
  return std::make_shared<MeteredStore>(std::move(store), std::move(metrics));
}

// The returned function holds a share of the pool, keeping it alive as long as the function
// exists. The pool must not be null, since each call dereferences it and takes a fresh census.
admin::JournalSource journalSource(std::shared_ptr<ledger::ConnectionPool> pool) {
  return [pool]() -> std::optional<admin::JournalSnapshot> {
    auto census = journal::takeCensus(*pool);
    if (!census) return std::nullopt;
    admin::JournalSnapshot snap;
    for (const auto& [state, count] : census->byState) {
      // The state's name is copied into a string, so the snapshot owns its text.
      snap.byState.emplace_back(std::string(journal::stateName(state)), count);
    }
    snap.oldestUnfinishedAgeSeconds = census->oldestUnfinishedSeconds;
    return snap;
  };
}

}  // namespace corvane::transfer
