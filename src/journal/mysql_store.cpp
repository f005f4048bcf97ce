/*
 * Keeps journal entries as rows of one MySQL table and moves them between states. A claim is a
 * plain insert that the unique digest of the id lets through once; the row's number then serves as
 * the key for each later step. Steps that change or depend on the state lock the row, compare its
 * state and write within one transaction, so of two competing callers the second sees what the
 * first did. Reads share one column list and one row decoder, whose positions must agree. Times
 * come from the database clock, so processes on different machines compare alike.
 */
#include "journal/mysql_store.h"

#include <functional>

#include "common/hash.h"
#include "common/hex.h"
#include "journal/schema.h"
#include "ledger/columns.h"
#include "ledger/transaction.h"

namespace corvane::journal {
namespace {

using ledger::Connection;
using ledger::inTransaction;
using ledger::Param;
using ledger::Row;
using ledger::column::text;
using ledger::column::timeColumn;
using ledger::column::utcText;

// Must stay above kSelect, which is built from it: objects at namespace scope in one file are
// initialized in the order they are defined.
const std::string kTableName = std::string("`") + kTable + "`";

// entryOf reads these columns by position, from `id` at 0 to `finished_at` at 19. A column added
// or moved here needs the same change there.
const std::string kSelect =
    "SELECT `id`,`transfer_id`,`network`,`coin`,`from`,`to`,`amount`,`state`,`tx_hash`,"
    "`signed_tx`,`answer_code`,`answer_msg`,`answer_tx_hash`,`ledger_written`,`attempts`,"
    "`note`,`nonce`," +
    timeColumn("created_at") + "," + timeColumn("updated_at") + "," + timeColumn("finished_at") +
    " FROM " + kTableName;

// NULL or an unreadable number becomes 0, so this suits only columns where 0 and absent mean the
// same.
std::uint64_t number(const Row& row, std::size_t i) {
  return ledger::column::number<std::uint64_t>(row, i).value_or(0);
}

Result<Entry> entryOf(const Row& row) {
  Entry e;
  e.key = number(row, 0);
  e.request =
      Request{text(row, 1), text(row, 2), text(row, 3), text(row, 4), text(row, 5), text(row, 6)};
  auto state = parseState(text(row, 7));
  // An unknown state is an error rather than a default, since a wrong guess could let a signed
  // entry be released as a mere claim.
  if (!state)
    return fail("journal entry " + std::to_string(e.key) + " has an unknown state \"" +
                text(row, 7) + "\"");
  e.state = *state;
  e.txHash = text(row, 8);
  e.signedTx = text(row, 9);
  // The answer columns are first filled by finish, so a NULL code means there is no answer yet; an
  // empty optional keeps that apart from an answer with empty texts.
  if (row.size() > 10 && row[10]) e.answer = Answer{text(row, 10), text(row, 11), text(row, 12)};
  e.ledgerWritten = number(row, 13) != 0;
  e.attempts = static_cast<unsigned>(number(row, 14));
  e.note = text(row, 15);
  // Read without the fallback to 0, because 0 is a valid nonce, the first of an Ethereum account,
  // and must not be confused with none.
  e.nonce = ledger::column::number<std::uint64_t>(row, 16);
  e.createdAt = utcText(row, 17);
  e.updatedAt = utcText(row, 18);
  e.finishedAt = utcText(row, 19);
  return e;
}

// The entry's state, read with a row lock held to the end of the transaction.
Result<std::optional<State>> lockedState(Connection& conn, std::uint64_t key) {
  // FOR UPDATE makes a second transaction asking for the same row wait here until the first ends,
  // so the state a caller checks is still the state when it writes.
  auto rows = conn.run("SELECT `state` FROM " + kTableName + " WHERE `id` = ? FOR UPDATE", {key});
  if (!rows) return rows.error();
  // A missing row gives an empty optional, which compares unequal to every State. The callers'
  // checks therefore treat a released entry like one that has moved on.
  if (rows->empty()) return std::optional<State>();
  auto state = parseState(text(rows->front(), 0));
  if (!state) return fail("journal entry " + std::to_string(key) + " has an unknown state");
  return std::optional<State>(*state);
}

std::string stateText(const std::optional<State>& s) {
  return s ? std::string(stateName(*s)) : std::string("gone");
}

}  // namespace

// The digest has one length however long the id is, and it tells "A" from "a" whatever the
// column's collation.
std::string idKey(const std::string& id) { return hexEncode(sha256(id)); }

Result<std::shared_ptr<MysqlStore>> openStore(std::shared_ptr<ledger::ConnectionPool> pool) {
  auto lease = pool->acquire();
  if (!lease) return lease.error();
  // The table is migrated before a store exists, so no call through the returned store can meet an
  // outdated layout.
  if (auto migrated = migrate(**lease); !migrated) return migrated.error();
  return std::make_shared<MysqlStore>(std::move(pool));
}

Result<ClaimOutcome> MysqlStore::claim(const Request& request) {
  const std::string key = idKey(request.id);
  std::uint64_t newKey = 0;
  // The insert runs in its own scope so that its connection goes back to the pool before the
  // lookups below lease one. Otherwise each claim would hold one connection while asking for a
  // second.
  Status inserted = [&]() -> Status {
    auto lease = pool_->acquire();
    if (!lease) return lease.error();
    auto rows = (*lease)->run(
        "INSERT INTO " + kTableName +
            " (`id_key`,`transfer_id`,`network`,`coin`,`from`,`to`,`amount`,`state`,"
            "`created_at`,`updated_at`) VALUES (?,?,?,?,?,?,?,'claimed',UTC_TIMESTAMP(3),"
            "UTC_TIMESTAMP(3))",
        {std::string_view(key), std::string_view(request.id), std::string_view(request.network),
         std::string_view(request.coin), std::string_view(request.from),
         std::string_view(request.to), std::string_view(request.amount)},
        &newKey);
    if (!rows) return rows.error();
    return {};
  }();
  if (inserted) {
    // Read back by its new number, because the server set the timestamps and the caller gets the
    // entry as stored.
    auto entry = findByKey(newKey);
    if (!entry) return entry.error();
    if (!*entry) return fail("the journal entry just claimed cannot be read back");
    return ClaimOutcome{true, std::move(**entry)};
  }
  // Most often the id is taken (a duplicate key). Whatever the failure, the entry that
  // holds the id, if any, is the answer; without one the insert's error stands.
  auto existing = findById(request.id);
  if (!existing) return inserted.error();
  // No entry holds the id, so the insert failed for another reason than a taken id, and that first
  // error is the useful one.
  if (!*existing) return inserted.error();
  return ClaimOutcome{false, std::move(**existing)};
}

Status MysqlStore::recordSigned(std::uint64_t key, const std::string& txHash,
                                const std::string& signedTx, std::optional<std::uint64_t> nonce) {
  auto done = inTransaction<bool>(*pool_, [&](Connection& conn) -> Result<bool> {
    auto state = lockedState(conn, key);
    if (!state) return state.error();
    // Only an open claim may take signed bytes. If recovery released the entry meanwhile, the
    // state reads "gone" and the error keeps the caller from broadcasting.
    if (*state != State::Claimed) {
      return fail("the journal entry is no longer open (it is " + stateText(*state) + ")");
    }
    auto rows =
        conn.run("UPDATE " + kTableName +
                     " SET `state` = 'signed', `tx_hash` = ?, `signed_tx` = ?, `nonce` = ?, "
                     "`updated_at` = UTC_TIMESTAMP(3) WHERE `id` = ?",
                 {std::string_view(txHash), std::string_view(signedTx),
                  nonce ? Param(*nonce) : Param(std::monostate{}), key});
    if (!rows) return rows.error();
    return true;
  });
  if (!done) return done.error();
  return {};
}

// Ends the entry only if it is still in `from`. True means this call ended it, false that it had
// moved on or was gone and nothing was written, and an error that the outcome was not confirmed.
Result<bool> MysqlStore::finish(std::uint64_t key, State from, State to, const Answer& answer,
                                bool ledgerWritten) {
  if (!isFinal(to)) return fail("a journal entry can only be finished as succeeded or failed");
  return inTransaction<bool>(*pool_, [&](Connection& conn) -> Result<bool> {
    auto state = lockedState(conn, key);
    if (!state) return state.error();
    if (*state != from) return false;
    const std::string toText(stateName(to));
    auto rows = conn.run(
        "UPDATE " + kTableName +
            " SET `state` = ?, `answer_code` = ?, `answer_msg` = ?, "
            "`answer_tx_hash` = ?, `ledger_written` = ?, "
            "`finished_at` = UTC_TIMESTAMP(3), `updated_at` = UTC_TIMESTAMP(3) "
            "WHERE `id` = ?",
        {std::string_view(toText), std::string_view(answer.code), std::string_view(answer.msg),
         std::string_view(answer.txHash), std::uint64_t{ledgerWritten ? 1u : 0u}, key});
    if (!rows) return rows.error();
    return true;
  });
}

// Deletes the row only while it is Claimed, so a recorded transaction is not lost this way.
// Deleting frees the id for a new claim, which gets another number; a late call still holding the
// old key finds no row and cannot touch the new one.
Result<bool> MysqlStore::release(std::uint64_t key) {
  return inTransaction<bool>(*pool_, [&](Connection& conn) -> Result<bool> {
    auto state = lockedState(conn, key);
    if (!state) return state.error();
    if (*state != State::Claimed) return false;
    auto rows = conn.run("DELETE FROM " + kTableName + " WHERE `id` = ?", {key});
    if (!rows) return rows.error();
    return true;
  });
}

// Needs no lock or state check: the one statement sets a flag that only ever goes from 0 to 1
// here.
Status MysqlStore::markLedgerWritten(std::uint64_t key) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  auto rows =
      (*lease)->run("UPDATE " + kTableName + " SET `ledger_written` = 1 WHERE `id` = ?", {key});
  if (!rows) return rows.error();
  return {};
}

Status MysqlStore::note(std::uint64_t key, const std::string& text, bool countAttempt) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  // updated_at stays: it says when the transfer last moved, which a note is not.
  auto rows = (*lease)->run(
      "UPDATE " + kTableName + " SET `note` = ?, `attempts` = `attempts` + ? WHERE `id` = ?",
      {std::string_view(text), std::uint64_t{countAttempt ? 1u : 0u}, key});
  if (!rows) return rows.error();
  return {};
}

Result<std::optional<Entry>> MysqlStore::findOne(const std::string& where,
                                                 const std::string& value) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  auto rows = (*lease)->run(kSelect + " WHERE " + where + " ORDER BY `id` LIMIT 1",
                            {std::string_view(value)});
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Entry>();
  auto entry = entryOf(rows->front());
  if (!entry) return entry.error();
  return std::optional<Entry>(std::move(*entry));
}

Result<std::optional<Entry>> MysqlStore::findByKey(std::uint64_t key) {
  return findOne("`id` = ?", std::to_string(key));
}

Result<std::optional<Entry>> MysqlStore::findById(const std::string& id) {
  auto found = findOne("`id_key` = ?", idKey(id));
  if (!found) return found;
  // The key is a digest; the id itself must match too.
  if (*found && (*found)->request.id != id) return std::optional<Entry>();
  return found;
}

Result<std::optional<Entry>> MysqlStore::findByHash(const std::string& txHash) {
  if (txHash.empty()) return std::optional<Entry>();
  return findOne("`tx_hash` = ?", txHash);
}

// Lists open entries and succeeded ones lacking their ledger row, oldest claim first. The age
// limit includes its edge: with 30 quiet seconds at 12:00:30.000, an entry last moved at
// 12:00:00.000 is listed and one moved at 12:00:00.001 is not.
Result<std::vector<Entry>> MysqlStore::unresolved(unsigned quietSeconds) {
  auto lease = pool_->acquire();
  if (!lease) return lease.error();
  auto rows = (*lease)->run(
      kSelect +
          " WHERE (`state` IN ('claimed','signed') OR (`state` = 'succeeded' AND "
          "`ledger_written` = 0)) AND `updated_at` <= UTC_TIMESTAMP(3) - INTERVAL ? SECOND "
          "ORDER BY `id`",
      {std::uint64_t{quietSeconds}});
  if (!rows) return rows.error();
  std::vector<Entry> out;
  for (const Row& row : *rows) {
    auto entry = entryOf(row);
    if (!entry) return entry.error();
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace corvane::journal
