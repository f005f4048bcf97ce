// The journal's table and store against the test MariaDB server.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <limits>
#include <set>
#include <thread>

#include "journal/mysql_store.h"
#include "journal/schema.h"
#include "ledger/mysql_ledger.h"
#include "support/mysql_env.h"

namespace corvane::journal {
namespace {

// Tests the journal store against a real server: how it creates and upgrades its table, claims
// ids, and moves entries from Claimed through Signed to a final state. Each change of state
// depends on the state the row is in, and most tests make a move that fits, then one that does
// not, and check that the row kept its values. A result that fails is an error, while a false or
// empty value inside a good result means that nothing matched. A second store over its own
// connections plays another process.
const Request kRequest{"order-7",
                       "eth",
                       "usdt",
                       "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                       "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                       "1000000"};
const std::string kHash = "0x" + std::string(64, 'a');

class StoreTest : public corvane::testsupport::MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    // Without a server the base class skips the test, and there is then nothing to connect to.
    if (HasFatalFailure() || IsSkipped()) return;
    store_ = openFresh();
    ASSERT_TRUE(store_);
  }

  // A store over a ledger of its own, as a second process would have.
  std::shared_ptr<MysqlStore> openFresh() {
    auto mysqlLedger = ledger::openLedger(setting());
    EXPECT_TRUE(mysqlLedger) << mysqlLedger.error().message();
    if (!mysqlLedger) return nullptr;
    // The pointer names the pool but shares ownership of the whole ledger. The store can thus
    // outlive this function, since the ledger that owns the pool stays alive as long as the store
    // holds the pointer.
    auto store =
        openStore(std::shared_ptr<ledger::ConnectionPool>(*mysqlLedger, &(*mysqlLedger)->pool()));
    EXPECT_TRUE(store) << store.error().message();
    return store ? *store : nullptr;
  }

  std::string createTable() {
    auto r = rows("SHOW CREATE TABLE `corvane_transfer_journal`");
    // The server returns the table's name in column 0 and its full definition in column 1.
    return r.empty() ? std::string() : r[0].at(1).value_or("");
  }

  // The default condition "1" is true for every row. The text goes into the query as it is, so
  // pass only SQL written in the test.
  std::uint64_t count(const std::string& where = "1") {
    auto r = rows("SELECT COUNT(*) FROM `corvane_transfer_journal` WHERE " + where);
    return r.empty() ? 0 : std::stoull(r[0].at(0).value_or("0"));
  }

  // For ids that are still free: losing the claim is recorded as a failure, so a test that expects
  // to lose calls claim itself.
  Entry claimed(const Request& request = kRequest) {
    auto c = store_->claim(request);
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c && c->won);
    return c ? c->entry : Entry{};
  }

  std::shared_ptr<MysqlStore> store_;
};

TEST_F(StoreTest, CreatesItsTableOnceAndLeavesTheLedgerTableAlone) {
  const std::string first = createTable();
  EXPECT_NE(first.find("UNIQUE KEY `idx_corvane_transfer_journal_id_key`"), std::string::npos)
      << first;
  EXPECT_NE(first.find("KEY `idx_corvane_transfer_journal_tx_hash`"), std::string::npos);
  EXPECT_NE(first.find("CHARSET=utf8mb4"), std::string::npos);
  // Opening again over a complete table must change nothing, so the definition is compared as a
  // whole.
  ASSERT_TRUE(openFresh());
  EXPECT_EQ(createTable(), first);
  // The ledger table keeps the definition it always had: no column of the journal's.
  auto ledgerColumns = rows(
      "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'corvane_transaction'");
  ASSERT_FALSE(ledgerColumns.empty());
  // Adding a column to the ledger table breaks this number, which is the point: the journal must
  // not touch that table.
  EXPECT_EQ(ledgerColumns[0].at(0), "11");
}

TEST_F(StoreTest, AnOlderTableGetsTheMissingColumnsAndIndexes) {
  ASSERT_TRUE(
      admin_->exec("ALTER TABLE `corvane_transfer_journal` DROP COLUMN `note`, DROP "
                   "INDEX `idx_corvane_transfer_journal_tx_hash`"));
  const std::string before = createTable();
  ASSERT_EQ(before.find("`note`"), std::string::npos);
  // Opening is what repairs the table: the column and the index dropped above are back afterwards
  // without any other call.
  ASSERT_TRUE(openFresh());
  const std::string after = createTable();
  EXPECT_NE(after.find("`note` longtext"), std::string::npos) << after;
  EXPECT_NE(after.find("KEY `idx_corvane_transfer_journal_tx_hash`"), std::string::npos);
}

TEST_F(StoreTest, AFailingUpgradeEndsOpening) {
  // Something of the table's name that cannot be altered.
  ASSERT_TRUE(admin_->exec("DROP TABLE `corvane_transfer_journal`"));
  ASSERT_TRUE(admin_->exec("CREATE VIEW `corvane_transfer_journal` AS SELECT 1 AS `id`"));
  // Does by hand what openFresh does, because openFresh would record the expected failure as an
  // error of the test. The ledger must open first, so the failure below belongs to the store.
  auto mysqlLedger = ledger::openLedger(setting());
  ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
  auto store =
      openStore(std::shared_ptr<ledger::ConnectionPool>(*mysqlLedger, &(*mysqlLedger)->pool()));
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().message().find("Error "), std::string::npos) << store.error().message();
}

TEST_F(StoreTest, AClaimStoresTheRequestAndASecondClaimSeesTheFirst) {
  Entry first = claimed();
  EXPECT_NE(first.key, 0u);
  EXPECT_EQ(first.state, State::Claimed);
  EXPECT_EQ(first.request.from, kRequest.from);
  EXPECT_EQ(first.request.amount, kRequest.amount);
  EXPECT_FALSE(first.answer);
  // A UTC time with milliseconds: 10 for the date, 1 separator, 8 for the time, 4 for the fraction
  // and 1 for the Z make 24.
  EXPECT_EQ(first.createdAt.size(), 24u) << first.createdAt;
  EXPECT_EQ(first.createdAt.back(), 'Z');

  Request other = kRequest;
  other.amount = "5";
  auto second = store_->claim(other);
  ASSERT_TRUE(second) << second.error().message();
  // Losing is not an error. The loser gets the winner's entry, with the amount 1000000 and not its
  // own 5, and it is for the caller to decide whether the two requests are the same transfer.
  EXPECT_FALSE(second->won);
  EXPECT_EQ(second->entry.key, first.key);
  EXPECT_EQ(second->entry.request.amount, "1000000");
  EXPECT_EQ(count(), 1u);
}

TEST_F(StoreTest, IdsAreComparedByteForByte) {
  // One collation would take these for one text; they are four ids.
  for (const char* id : {"Order-x", "order-x", "order-\xc3\xa9", "order-e\xcc\x81"}) {
    Request r = kRequest;
    r.id = id;
    Entry e = claimed(r);
    EXPECT_EQ(e.request.id, id);
    auto found = store_->findById(id);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->key, e.key);
  }
  EXPECT_EQ(count(), 4u);
}

TEST_F(StoreTest, ConcurrentClaimsFromTwoProcessesHaveOneWinner) {
  auto other = openFresh();
  ASSERT_TRUE(other);
  constexpr int kThreads = 8;
  // Holds the threads until all eight are ready, so that the claims really overlap.
  std::barrier start(kThreads);
  std::atomic<int> won{0};
  std::atomic<int> errors{0};
  std::set<std::uint64_t> keys;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Even threads use the first store and odd ones the second, four each, so the single winner
      // must be decided by the database and not by a lock inside one store.
      Store& s = i % 2 == 0 ? static_cast<Store&>(*store_) : static_cast<Store&>(*other);
      start.arrive_and_wait();
      auto c = s.claim(kRequest);
      if (!c) {
        ++errors;
        return;
      }
      if (c->won) ++won;
      std::lock_guard lock(mu);
      keys.insert(c->entry.key);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(errors.load(), 0);
  // One key in the set means that all seven losers were shown the winner's entry.
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(count(), 1u);
}

TEST_F(StoreTest, TheSignedTransactionIsRecordedOnlyOnAnOpenClaim) {
  Entry e = claimed();
  ASSERT_TRUE(store_->recordSigned(e.key, kHash, "02f8ab", std::nullopt));
  // The entry is Signed by now, so a second signing is refused and the first bytes "02f8ab" stay.
  // Overwriting them would lose the transaction that may already be on its way.
  auto again = store_->recordSigned(e.key, kHash, "02f8cd", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("no longer open (it is signed)"), std::string::npos)
      << again.error().message();
  auto found = store_->findByHash(kHash);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->state, State::Signed);
  EXPECT_EQ((*found)->signedTx, "02f8ab");
  EXPECT_EQ((*found)->request.id, kRequest.id);
  // No row has this key, and that is an error as well, so a caller cannot take it for a stored
  // transaction.
  auto missing = store_->recordSigned(e.key + 1000, kHash, "02", std::nullopt);
  EXPECT_FALSE(missing);
}

TEST_F(StoreTest, TheManagedNonceIsRecordedWithTheSignedTransaction) {
  // No nonce and nonce 0 must stay apart, since 0 is a real first nonce. The largest 64-bit value
  // needs the unsigned column; a signed one ends at half that range.
  const std::optional<std::uint64_t> nonces[] = {std::nullopt, 0, 7,
                                                 std::numeric_limits<std::uint64_t>::max()};
  for (const auto& nonce : nonces) {
    SCOPED_TRACE(nonce ? std::to_string(*nonce) : "none");
    auto c =
        store_->claim(Request{"nonce-" + (nonce ? std::to_string(*nonce) : std::string("none")),
                              "eth", "eth", kRequest.from, kRequest.to, "1"});
    ASSERT_TRUE(c && c->won);
    EXPECT_EQ(c->entry.nonce, std::nullopt);  // nothing signed yet
    // All four entries get the same hash, so the index on the hash cannot be a unique one. They
    // are read back by key for that reason.
    ASSERT_TRUE(store_->recordSigned(c->entry.key, kHash, "02f8", nonce));
    auto found = store_->findByKey(c->entry.key);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->nonce, nonce);
  }
}

TEST_F(StoreTest, FinishingIsConditionalOnTheStateSeen) {
  Entry e = claimed();
  ASSERT_TRUE(store_->recordSigned(e.key, kHash, "02f8ab", std::nullopt));
  Answer ok{"200", "success", kHash};
  // The caller names the state it believes the entry is in. The row is Signed and not Claimed, so
  // nothing is written and the result is a plain false, which tells the caller that someone else
  // moved it.
  auto wrongFrom = store_->finish(e.key, State::Claimed, State::Failed, ok, false);
  ASSERT_TRUE(wrongFrom);
  EXPECT_FALSE(*wrongFrom);
  auto done = store_->finish(e.key, State::Signed, State::Succeeded, ok, true);
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  auto later = store_->finish(e.key, State::Signed, State::Failed, Answer{"1100", "x", ""}, false);
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);

  auto found = store_->findById(kRequest.id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->state, State::Succeeded);
  ASSERT_TRUE((*found)->answer);
  EXPECT_EQ(*(*found)->answer, ok);
  EXPECT_TRUE((*found)->ledgerWritten);
  EXPECT_FALSE((*found)->finishedAt.empty());
  // The target must be a final state. Asking for Signed fails the whole result, unlike the false
  // given for a state that does not match.
  EXPECT_FALSE(store_->finish(e.key, State::Signed, State::Signed, ok, false));
}

TEST_F(StoreTest, AReleasedClaimFreesTheId) {
  Entry e = claimed();
  auto released = store_->release(e.key);
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  EXPECT_EQ(count(), 0u);
  Entry again = claimed();
  // The id can be claimed again but the key is new, so a late call that still holds the old key
  // cannot touch the new entry.
  EXPECT_NE(again.key, e.key);
  // A signed entry is never dropped: its transaction may be on the chain.
  ASSERT_TRUE(store_->recordSigned(again.key, kHash, "02", std::nullopt));
  auto kept = store_->release(again.key);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(count(), 1u);
  // The old key no longer names anything.
  EXPECT_FALSE(store_->recordSigned(e.key, kHash, "02", std::nullopt));
}

TEST_F(StoreTest, UnresolvedListsOpenEntriesAndSucceededOnesWithoutTheirRow) {
  auto make = [&](const std::string& id) {
    Request r = kRequest;
    r.id = id;
    return claimed(r).key;
  };
  std::uint64_t open = make("open");
  std::uint64_t signedKey = make("signed");
  std::uint64_t noRow = make("no-row");
  std::uint64_t done = make("done");
  std::uint64_t failed = make("failed");
  ASSERT_TRUE(store_->recordSigned(signedKey, kHash, "02", std::nullopt));
  for (auto [key, written] : {std::pair{noRow, false}, std::pair{done, true}}) {
    // The key is used to build the hash, which gives the two entries different ones.
    ASSERT_TRUE(store_->recordSigned(key, "0x" + std::to_string(key), "02", std::nullopt));
    ASSERT_TRUE(*store_->finish(key, State::Signed, State::Succeeded, Answer{"200", "success", ""},
                                written));
  }
  ASSERT_TRUE(
      *store_->finish(failed, State::Claimed, State::Failed, Answer{"1100", "x", ""}, false));

  auto now = store_->unresolved(0);
  ASSERT_TRUE(now) << now.error().message();
  std::set<std::uint64_t> keys;
  for (const Entry& e : *now) keys.insert(e.key);
  // Of the five, "done" has its ledger row and "failed" is final with nothing owed, so three are
  // left for recovery.
  EXPECT_EQ(keys, (std::set<std::uint64_t>{open, signedKey, noRow}));

  // Entries that moved within the quiet period are not listed.
  auto quiet = store_->unresolved(3600);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());
  // Moves one entry back by two hours, 7200 seconds, which is past the 3600 asked for. The time is
  // set in UTC to match how the store writes it.
  ASSERT_TRUE(
      admin_->exec("UPDATE `corvane_transfer_journal` SET `updated_at` = "
                   "UTC_TIMESTAMP(3) - INTERVAL 2 HOUR WHERE `id` = " +
                   std::to_string(open)));
  quiet = store_->unresolved(3600);
  ASSERT_TRUE(quiet);
  ASSERT_EQ(quiet->size(), 1u);
  EXPECT_EQ(quiet->front().key, open);
}

TEST_F(StoreTest, NotesCountAttemptsWithoutMovingTheEntry) {
  Entry e = claimed();
  ASSERT_TRUE(store_->recordSigned(e.key, kHash, "02", std::nullopt));
  auto before = *store_->findByKey(e.key);
  ASSERT_TRUE(store_->note(e.key, "rebroadcast", true));
  ASSERT_TRUE(store_->note(e.key, "the chain cannot be asked", false));
  auto after = *store_->findByKey(e.key);
  ASSERT_TRUE(before && after);
  // Only the note passed with true counts as an attempt, so two notes make 1. The later text
  // replaces the earlier one.
  EXPECT_EQ(after->attempts, 1u);
  EXPECT_EQ(after->note, "the chain cannot be asked");
  // If a note moved this time, each one would start the quiet period afresh and put off the next
  // recovery of the entry.
  EXPECT_EQ(after->updatedAt, before->updatedAt);
}

// Finding nothing is a good result that holds no entry, so callers must check both layers to tell
// an unknown key from a failed query.
TEST_F(StoreTest, LookupsOfUnknownKeysFindNothing) {
  auto byId = store_->findById("nobody");
  ASSERT_TRUE(byId);
  EXPECT_FALSE(*byId);
  auto byHash = store_->findByHash(kHash);
  ASSERT_TRUE(byHash);
  EXPECT_FALSE(*byHash);
  auto empty = store_->findByHash("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

}  // namespace
}  // namespace corvane::journal
