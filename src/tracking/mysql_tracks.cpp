/*
 * Keeps tracked transfers in one table and the transaction hashes of each in a second, tied to the
 * transfer's row id. A transfer enters with its first hash, is claimed for checking when its last
 * check is old enough, and gets its findings written back; a replacement adds a further hash.
 * Whatever writes both tables, or claims rows, runs in one transaction on one connection, while
 * plain updates and lookups only lease a connection.
 */
#include "tracking/mysql_tracks.h"

#include "ledger/columns.h"
#include "ledger/transaction.h"
#include "tracking/schema.h"

namespace corvane::tracking {
namespace {

using ledger::Connection;
using ledger::inTransaction;
using ledger::Param;
using ledger::Row;
using ledger::column::number;
using ledger::column::text;
using ledger::column::timeColumn;
using ledger::column::utcText;

const std::string kTracked = std::string("`") + kTrackedTable + "`";
const std::string kHashes = std::string("`") + kHashTable + "`";

// The column order is a contract with trackedOf, which reads by position: a column inserted in the
// middle shifts every later index there.
const std::string kSelect =
    "SELECT `id`,`network`,`origin_hash`,`sender`,`nonce`,`state`,`outcome`,`mined_hash`,"
    "`block_number`,`confirmations`,`gas_used`,`fee`,`energy`,`first_block`,`last_bump_block`,"
    "`bumps`,`expiration_ms`,`note`," +
    timeColumn("created_at") + "," + timeColumn("updated_at") + " FROM " + kTracked;

// Nullable numbers stay optional, but a missing id, confirmation count or bump count reads as 0.
// An unknown state is an error, so one such row fails the whole batch in due. The hashes are not
// filled here; loadHashes does that.
Result<Tracked> trackedOf(const Row& row) {
  Tracked t;
  t.key = number<std::uint64_t>(row, 0).value_or(0);
  t.network = text(row, 1);
  t.originHash = text(row, 2);
  t.sender = text(row, 3);
  t.nonce = number<std::uint64_t>(row, 4);
  auto state = parseTrackState(text(row, 5));
  if (!state) return fail("tracked transfer " + std::to_string(t.key) + " has an unknown state");
  t.state = *state;
  t.outcome = text(row, 6);
  t.minedHash = text(row, 7);
  t.blockNumber = number<std::uint64_t>(row, 8);
  t.confirmations = number<std::uint64_t>(row, 9).value_or(0);
  t.gasUsed = number<std::uint64_t>(row, 10);
  t.fee = text(row, 11);
  t.energy = number<std::uint64_t>(row, 12);
  t.firstBlock = number<std::uint64_t>(row, 13);
  t.lastBumpBlock = number<std::uint64_t>(row, 14);
  t.bumps = number<unsigned>(row, 15).value_or(0);
  t.expirationMs = number<std::int64_t>(row, 16);
  t.note = text(row, 17);
  t.createdAt = utcText(row, 18);
  t.updatedAt = utcText(row, 19);
  return t;
}

// An absent number is stored as NULL, which keeps it distinct from a real 0.
Param opt(const std::optional<std::uint64_t>& v) { return v ? Param(*v) : Param(std::monostate{}); }
Param optText(const std::string& v) {
  return v.empty() ? Param(std::monostate{}) : Param(std::string_view(v));
}

// Runs on the caller's connection so that the hash joins the caller's open transaction.
Status insertHash(Connection& conn, std::uint64_t key, const TrackedHash& h) {
  auto rows = conn.run("INSERT INTO " + kHashes +
                           " (`tracked_id`,`tx_hash`,`tip`,`fee_cap`,`signed_tx`,`created_at`) "
                           "VALUES (?,?,?,?,?,UTC_TIMESTAMP(3))",
                       {key, std::string_view(h.txHash), optText(h.tip), optText(h.feeCap),
                        std::string_view(h.signedTx)});
  if (!rows) return rows.error();
  return {};
}

}  // namespace

Status openTables(ledger::ConnectionPool& pool) {
  auto lease = pool.acquire();
  if (!lease) return lease.error();
  return migrate(**lease);
}

// A transfer that is already stored counts as success: its row and hashes stay as they were, and
// the caller isn't told the difference.
Status MysqlTrackStore::add(const Tracked& t, const TrackedHash& first) {
  auto done = inTransaction<bool>(*pool_, [&](Connection& conn) -> Result<bool> {
    std::uint64_t key = 0;
    const std::string state(trackStateName(t.state));
    // Setting the check time to now means due first returns the transfer after its quiet time has
    // passed.
    auto rows = conn.run(
        "INSERT IGNORE INTO " + kTracked +
            " (`network`,`origin_hash`,`sender`,`nonce`,`state`,`first_block`,`expiration_ms`,"
            "`checked_at`,`created_at`,`updated_at`) VALUES (?,?,?,?,?,?,?,UTC_TIMESTAMP(3),"
            "UTC_TIMESTAMP(3),UTC_TIMESTAMP(3))",
        {std::string_view(t.network), std::string_view(t.originHash), std::string_view(t.sender),
         opt(t.nonce), std::string_view(state), opt(t.firstBlock),
         t.expirationMs ? Param(static_cast<std::uint64_t>(*t.expirationMs))
                        : Param(std::monostate{})},
        &key);
    if (!rows) return rows.error();
    // An ignored insert creates no row and leaves the key at 0. Stopping here also keeps the hash
    // from being written without a parent id.
    if (key == 0) return false;  // tracked already
    if (auto h = insertHash(conn, key, first); !h) return h.error();
    return true;
  });
  if (!done) return done.error();
  return {};
}

// Ordered by id, the hashes come back in the order they were inserted, even when creation times
// are equal. The list is cleared first, so loading again replaces it.
Status MysqlTrackStore::loadHashes(Connection& conn, Tracked& t) {
  auto rows = conn.run("SELECT `tx_hash`,`tip`,`fee_cap`,`signed_tx`," + timeColumn("created_at") +
                           " FROM " + kHashes + " WHERE `tracked_id` = ? ORDER BY `id`",
                       {t.key});
  if (!rows) return rows.error();
  t.hashes.clear();
  for (const Row& r : *rows) {
    t.hashes.push_back(TrackedHash{text(r, 0), text(r, 1), text(r, 2), text(r, 3), utcText(r, 4)});
  }
  return {};
}

// Claims at most `limit` unfinished transfers, those checked longest ago first. With quietMs 5000,
// a row checked at 12:00:00 is due again from 12:00:05. The value is widened to 64 bits before it
// becomes microseconds, since 5000000 ms times 1000 no longer fits in 32.
Result<std::vector<Tracked>> MysqlTrackStore::due(unsigned limit, unsigned quietMs) {
  return inTransaction<std::vector<Tracked>>(
      *pool_, [&](Connection& conn) -> Result<std::vector<Tracked>> {
        // SKIP LOCKED: a pass of another process holding some rows takes others.
        auto rows = conn.run(kSelect +
                                 " WHERE `state` IN ('pending','mined','stuck') AND `checked_at` "
                                 "<= UTC_TIMESTAMP(3) - INTERVAL ? MICROSECOND ORDER BY "
                                 "`checked_at`, `id` LIMIT ? FOR UPDATE SKIP LOCKED",
                             {std::uint64_t{quietMs} * 1000, std::uint64_t{limit}});
        if (!rows) return rows.error();
        std::vector<Tracked> out;
        for (const Row& r : *rows) {
          auto t = trackedOf(r);
          if (!t) return t.error();
          out.push_back(std::move(*t));
        }
        // The new check time must be written while the row locks are held. Once they are released,
        // it alone keeps another process from taking the same rows during the quiet time.
        for (Tracked& t : out) {
          auto marked =
              conn.run("UPDATE " + kTracked + " SET `checked_at` = UTC_TIMESTAMP(3) WHERE `id` = ?",
                       {t.key});
          if (!marked) return marked.error();
          if (auto h = loadHashes(conn, t); !h) return h.error();
        }
        return out;
      });
}

// Leaves out the bump count and last bump block, which addHash owns, and the check time, which due
// owns, so a stale copy can't reset them. Empty texts and absent numbers overwrite the stored
// value with NULL. The row count isn't examined, so an id that no longer exists still returns
// success.
Status MysqlTrackStore::update(const Tracked& t) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  const std::string state(trackStateName(t.state));
  auto rows = (*lease)->run(
      "UPDATE " + kTracked +
          " SET `state` = ?, `outcome` = ?, `mined_hash` = ?, `block_number` = ?, "
          "`confirmations` = ?, `gas_used` = ?, `fee` = ?, `energy` = ?, `first_block` = ?, "
          "`note` = ?, `updated_at` = UTC_TIMESTAMP(3) WHERE `id` = ?",
      {std::string_view(state), optText(t.outcome), optText(t.minedHash), opt(t.blockNumber),
       t.confirmations, opt(t.gasUsed), optText(t.fee), opt(t.energy), opt(t.firstBlock),
       optText(t.note), t.key});
  if (!rows) return rows.error();
  return {};
}

// The caller's bump count acts as a version. If two processes both read 2, the first raises it to
// 3; the second waits for the row lock, reads 3, gets false and writes nothing.
Result<bool> MysqlTrackStore::addHash(const Tracked& t, const TrackedHash& h,
                                      std::uint64_t headNow) {
  return inTransaction<bool>(*pool_, [&](Connection& conn) -> Result<bool> {
    auto rows = conn.run("SELECT `bumps` FROM " + kTracked + " WHERE `id` = ? FOR UPDATE", {t.key});
    if (!rows) return rows.error();
    if (rows->empty()) return fail("the tracked transfer is gone");
    if (number<unsigned>(rows->front(), 0).value_or(0) != t.bumps) return false;
    if (auto added = insertHash(conn, t.key, h); !added) return added.error();
    // Only the stored count rises. The caller's `t` keeps the old one, so it needs a fresh read
    // before another replacement can be added.
    auto bumped = conn.run("UPDATE " + kTracked +
                               " SET `bumps` = `bumps` + 1, `last_bump_block` = ?, "
                               "`updated_at` = UTC_TIMESTAMP(3) WHERE `id` = ?",
                           {headNow, t.key});
    if (!bumped) return bumped.error();
    return true;
  });
}

// Any hash recorded for the transfer finds it, a replacement's as well as the first. An empty or
// unknown hash gives an empty optional, not an error.
Result<std::optional<Tracked>> MysqlTrackStore::findByHash(const std::string& txHash) {
  if (txHash.empty()) return std::optional<Tracked>();
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  Connection& conn = **lease;
  // LIMIT 1 keeps the comparison valid if several rows carry the hash, as a subquery used with `=`
  // may return only one.
  auto rows = conn.run(kSelect + " WHERE `id` = (SELECT `tracked_id` FROM " + kHashes +
                           " WHERE `tx_hash` = ? LIMIT 1)",
                       {std::string_view(txHash)});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Tracked>();
  auto t = trackedOf(rows->front());
  if (!t) return t.error();
  // A separate read outside a transaction: a replacement added in between can show up here while
  // the bump count is still the earlier one.
  if (auto h = loadHashes(conn, *t); !h) return h.error();
  return std::optional<Tracked>(std::move(*t));
}

}  // namespace corvane::tracking
