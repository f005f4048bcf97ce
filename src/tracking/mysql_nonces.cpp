#include "tracking/mysql_nonces.h"

#include "common/hex.h"
#include "journal/schema.h"
#include "ledger/columns.h"
#include "log/log.h"
#include "tracking/schema.h"

namespace corvane::tracking {
namespace {

using ledger::Connection;

const std::string kSenders = std::string("`") + kSenderTable + "`";
const std::string kNonces = std::string("`") + kNonceTable + "`";
const std::string kJournal = std::string("`") + journal::kTable + "`";

// The sender's nonce is taken by `txHash` (empty: by a transaction we do not know).
Status keepLive(Connection& conn, const std::string& sender, std::uint64_t nonce,
                const std::string& txHash, const std::string& note) {
  auto rows = conn.run(
      "INSERT INTO " + kNonces +
          " (`sender`,`nonce`,`tx_hash`,`live`,`note`,`created_at`,`updated_at`) VALUES "
          "(?,?,?,1,?,UTC_TIMESTAMP(3),UTC_TIMESTAMP(3)) ON DUPLICATE KEY UPDATE "
          "`tx_hash` = VALUES(`tx_hash`), `live` = 1, `note` = VALUES(`note`), "
          "`updated_at` = UTC_TIMESTAMP(3)",
      {std::string_view(sender), nonce,
       txHash.empty() ? ledger::Param(std::monostate{}) : ledger::Param(std::string_view(txHash)),
       std::string_view(note)});
  if (!rows) return rows.error();
  return {};
}

class MysqlLease final : public eth::NonceLease {
 public:
  MysqlLease(std::unique_lock<std::timed_mutex> held, std::shared_ptr<std::timed_mutex> mutex,
             ledger::Lease conn, std::string sender, std::uint64_t nonce,
             std::shared_ptr<HeldNonces> nonces)
      : mutex_(std::move(mutex)),
        held_(std::move(held)),
        conn_(std::move(conn)),
        sender_(std::move(sender)),
        nonce_(nonce),
        nonces_(std::move(nonces)) {
    std::lock_guard lock(nonces_->mu);
    nonces_->bySender[sender_] = nonce_;
  }

  ~MysqlLease() override {
    {
      std::lock_guard lock(nonces_->mu);
      nonces_->bySender.erase(sender_);
    }
    if (!open_) return;
    // Nothing reached the node: the nonce row was never written, so rolling back gives
    // the nonce to the next allocation (a journal entry that recorded the nonce was
    // ended as failed before the lease ended).
    if (!conn_->exec("ROLLBACK")) conn_->markBroken();
  }

  std::uint64_t nonce() const override { return nonce_; }

  void used(const std::string& txHash) override { keep(txHash, "sent"); }

  void resync(const std::string& refusal) override {
    // The node holds (or passed) this nonce under a transaction we do not track: keep
    // it out of later allocations, which read the node's count again anyway.
    keep("", "the node refused the nonce: " + refusal);
  }

 private:
  void keep(const std::string& txHash, const std::string& note) {
    if (!open_) return;
    open_ = false;
    Status kept = keepLive(*conn_, sender_, nonce_, txHash, note);
    Status done = kept ? conn_->exec("COMMIT") : kept;
    if (!done) {
      // The node has the transaction whatever the database says, and the node's pending
      // count covers it at the next allocation.
      conn_->markBroken();
      log::warn(log::serverLog(), "nonce record failed",
                {{"from", sender_},
                 {"nonce", std::to_string(nonce_)},
                 {"txhash", txHash},
                 {"err", done.error().message()}});
    }
  }

  std::shared_ptr<std::timed_mutex> mutex_;  // outlives held_
  std::unique_lock<std::timed_mutex> held_;
  ledger::Lease conn_;
  std::string sender_;
  std::uint64_t nonce_;
  std::shared_ptr<HeldNonces> nonces_;
  bool open_ = true;
};

}  // namespace

std::string senderKey(const eth::Address& sender) { return "0x" + hexEncode(sender); }

std::shared_ptr<std::timed_mutex> MysqlNonceSource::senderMutex(const std::string& sender) {
  std::lock_guard lock(mu_);
  auto& m = senders_[sender];
  if (!m) m = std::make_shared<std::timed_mutex>();
  return m;
}

Result<std::unique_ptr<eth::NonceLease>> MysqlNonceSource::take(const Context& ctx,
                                                                eth::EthClient& client,
                                                                const eth::Address& sender) {
  const std::string key = senderKey(sender);
  auto mutex = senderMutex(key);
  // The wait for the sender's earlier transfers ends with the caller's deadline: a
  // signer that answers slowly makes later transfers fail, never hang.
  std::unique_lock<std::timed_mutex> held(*mutex, std::defer_lock);
  if (auto deadline = ctx.deadline()) {
    if (!held.try_lock_until(*deadline)) {
      return fail("the sender's earlier transfers held its nonce past the deadline");
    }
  } else {
    held.lock();
  }
  if (ctx.done()) return fail("the call ended while waiting for the sender's nonce");
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  Connection& conn = **lease;
  auto failWith = [&](const Error& e) -> Error {
    if (!conn.exec("ROLLBACK")) conn.markBroken();
    return e;
  };
  // The sender's row exists from its first allocation on; its lock is what orders them.
  // It is made outside the transaction: two first allocations inserting it at once
  // within transactions would deadlock on the index gap.
  auto made = conn.run(
      "INSERT IGNORE INTO " + kSenders + " (`sender`,`created_at`) VALUES (?,UTC_TIMESTAMP(3))",
      {std::string_view(key)});
  if (!made) return made.error();
  if (auto begun = conn.exec("START TRANSACTION"); !begun) {
    conn.markBroken();
    return begun.error();
  }
  auto locked = conn.run("SELECT `id` FROM " + kSenders + " WHERE `sender` = ? FOR UPDATE",
                         {std::string_view(key)});
  if (!locked) return failWith(locked.error());
  auto highest =
      conn.run("SELECT MAX(`nonce`) FROM " + kNonces + " WHERE `sender` = ? AND `live` = 1",
               {std::string_view(key)});
  if (!highest) return failWith(highest.error());
  std::optional<std::uint64_t> top;
  if (!highest->empty()) top = ledger::column::number<std::uint64_t>(highest->front(), 0);
  if (journal_) {
    auto signedTop = journalHighest(conn, sender);
    if (!signedTop) return failWith(signedTop.error());
    if (*signedTop && (!top || **signedTop > *top)) top = *signedTop;
  }
  auto pending = client.pendingNonce(ctx, sender);
  if (!pending) return failWith(pending.error());
  std::uint64_t nonce = *pending;
  if (top && *top + 1 > nonce) nonce = *top + 1;
  return std::unique_ptr<eth::NonceLease>(std::make_unique<MysqlLease>(
      std::move(held), std::move(mutex), std::move(*lease), key, nonce, held_));
}

Result<std::optional<std::uint64_t>> MysqlNonceSource::journalHighest(ledger::Connection& conn,
                                                                      const eth::Address& sender) {
  // Few entries are `signed` at a time (those between their record and their end), and
  // the state is indexed; the sender is compared as an address, whatever its letter case.
  auto rows = conn.run("SELECT `from`,`nonce` FROM " + kJournal +
                           " WHERE `state` = 'signed' AND `nonce` IS NOT NULL",
                       {});
  if (!rows) return rows.error();
  std::optional<std::uint64_t> top;
  for (const ledger::Row& row : *rows) {
    auto from = eth::parseAddress(ledger::column::text(row, 0));
    auto nonce = ledger::column::number<std::uint64_t>(row, 1);
    if (!from || *from != sender || !nonce) continue;
    if (!top || *nonce > *top) top = *nonce;
  }
  return top;
}

std::optional<std::uint64_t> MysqlNonceSource::heldNonce(const eth::Address& sender) {
  std::lock_guard lock(held_->mu);
  auto it = held_->bySender.find(senderKey(sender));
  if (it == held_->bySender.end()) return std::nullopt;
  return it->second;
}

Status MysqlNonceSource::keepSent(const eth::Address& sender, std::uint64_t nonce,
                                  const std::string& txHash) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  return keepLive(**lease, senderKey(sender), nonce, txHash, "sent again by recovery");
}

Status MysqlNonceSource::forget(const std::string& sender, std::uint64_t nonce) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  auto rows = (*lease)->run("UPDATE " + kNonces +
                                " SET `live` = 0, `updated_at` = UTC_TIMESTAMP(3) WHERE "
                                "`sender` = ? AND `nonce` = ?",
                            {std::string_view(sender), nonce});
  if (!rows) return rows.error();
  return {};
}

}  // namespace corvane::tracking
