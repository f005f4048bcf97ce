// Managed nonces in the test MariaDB server: consecutive allocation, nonces given back,
// resynchronization, two processes on one database, senders that do not wait for each
// other.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "chain/eth/fake_eth_client.h"
#include "journal/mysql_store.h"
#include "ledger/mysql_ledger.h"
#include "support/mysql_env.h"
#include "tracking/mysql_nonces.h"
#include "tracking/mysql_tracks.h"

namespace corvane::tracking {
namespace {

const eth::Address kSender = *eth::parseAddress("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
const eth::Address kOther = *eth::parseAddress("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359");

// The node's pending count stays where the test puts it: only the database moves.
class NonceTest : public corvane::testsupport::MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    source_ = openSource();
    ASSERT_TRUE(source_);
    node_.nonce = std::uint64_t{7};
  }

  // A source over a ledger of its own, as a second process would have; with `journal`,
  // one that counts the journal's signed entries (the journal's table is made, and its
  // store kept in journal_).
  std::shared_ptr<MysqlNonceSource> openSource(bool journal = false) {
    auto mysqlLedger = ledger::openLedger(setting());
    EXPECT_TRUE(mysqlLedger) << mysqlLedger.error().message();
    if (!mysqlLedger) return nullptr;
    std::shared_ptr<ledger::ConnectionPool> pool(*mysqlLedger, &(*mysqlLedger)->pool());
    auto opened = openTables(*pool);
    EXPECT_TRUE(opened) << opened.error().message();
    if (journal) {
      auto store = journal::openStore(pool);
      EXPECT_TRUE(store) << store.error().message();
      if (store) journal_ = *store;
    }
    return std::make_shared<MysqlNonceSource>(pool, journal);
  }

  std::unique_ptr<eth::NonceLease> take(MysqlNonceSource& source,
                                        const eth::Address& who = kSender) {
    auto lease = source.take(Context::background(), node_, who);
    EXPECT_TRUE(lease) << lease.error().message();
    return lease ? std::move(*lease) : nullptr;
  }

  std::uint64_t takeAndUse(MysqlNonceSource& source) {
    auto lease = take(source);
    if (!lease) return 0;
    std::uint64_t n = lease->nonce();
    lease->used("0x" + std::string(63, 'a') + std::to_string(n % 10));
    return n;
  }

  std::shared_ptr<MysqlNonceSource> source_;
  std::shared_ptr<journal::MysqlStore> journal_;
  eth::testing::FakeEthClient node_;
};

TEST_F(NonceTest, ConsecutiveAndTheLargerOfTheNodeAndTheDatabase) {
  EXPECT_EQ(takeAndUse(*source_), 7u);
  EXPECT_EQ(takeAndUse(*source_), 8u);  // the node still says 7: the database decides
  node_.nonce = std::uint64_t{20};      // the node is ahead (another wallet used the key)
  EXPECT_EQ(takeAndUse(*source_), 20u);
  EXPECT_EQ(takeAndUse(*source_), 21u);
  auto r = rows("SELECT `nonce`,`live` FROM `corvane_nonce` ORDER BY `nonce`");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[3].at(0).value_or(""), "21");
}

TEST_F(NonceTest, ALeaseEndedUnusedGivesItsNonceAgain) {
  EXPECT_EQ(takeAndUse(*source_), 7u);
  {
    auto lease = take(*source_);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->nonce(), 8u);
  }  // refused by the node, signing failed, the call was cancelled: no used()
  EXPECT_EQ(takeAndUse(*source_), 8u);
  EXPECT_EQ(takeAndUse(*source_), 9u);
}

TEST_F(NonceTest, AResyncSetsTheNonceAsideAndForgetGivesItBack) {
  {
    auto lease = take(*source_);
    ASSERT_TRUE(lease);
    lease->resync("already known");
  }
  EXPECT_EQ(takeAndUse(*source_), 8u);
  ASSERT_TRUE(source_->forget(senderKey(kSender), 8));
  ASSERT_TRUE(source_->forget(senderKey(kSender), 7));
  // Both gone (dropped): the node's count is where the sender stands again.
  EXPECT_EQ(takeAndUse(*source_), 7u);
}

TEST_F(NonceTest, ManyCallsInTwoProcessesNeverShareANonce) {
  auto second = openSource();
  ASSERT_TRUE(second);
  constexpr int kCalls = 20;
  std::vector<std::future<std::uint64_t>> calls;
  for (int i = 0; i < kCalls; ++i) {
    MysqlNonceSource* source = i % 2 == 0 ? source_.get() : second.get();
    calls.push_back(std::async(std::launch::async, [this, source] {
      auto lease = take(*source);
      if (!lease) return std::uint64_t{0};
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // build, sign, submit
      std::uint64_t n = lease->nonce();
      lease->used("0x" + std::to_string(n));
      return n;
    }));
  }
  std::vector<std::uint64_t> got;
  for (auto& c : calls) got.push_back(c.get());
  std::sort(got.begin(), got.end());
  std::vector<std::uint64_t> want;
  for (int i = 0; i < kCalls; ++i) want.push_back(7 + static_cast<std::uint64_t>(i));
  EXPECT_EQ(got, want);
}

TEST_F(NonceTest, AnotherSenderDoesNotWait) {
  auto held = take(*source_, kSender);
  ASSERT_TRUE(held);
  auto second = openSource();
  ASSERT_TRUE(second);
  auto other = std::async(std::launch::async, [&] {
    auto lease = take(*second, kOther);
    return lease ? lease->nonce() : std::uint64_t{999};
  });
  // While kSender is held, kOther is allocated; a wait would end only with the test.
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(other.get(), 7u);
  // The same sender from the second process waits until the first lease ends.
  auto same = std::async(std::launch::async, [&] {
    auto lease = take(*second, kSender);
    if (!lease) return std::uint64_t{999};
    std::uint64_t n = lease->nonce();
    lease->used("0xsame");
    return n;
  });
  // Give it time to queue behind the held lease; had it not waited, it would get 7.
  (void)same.wait_for(std::chrono::milliseconds(300));
  held->used("0xheld");
  held.reset();
  EXPECT_EQ(same.get(), 8u);
}

TEST_F(NonceTest, AWaitForTheSenderEndsWithTheCallersDeadline) {
  auto held = take(*source_);
  ASSERT_TRUE(held);
  const Context ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
  auto late = std::async(std::launch::async, [&] { return source_->take(ctx, node_, kSender); });
  // A wait without an end would run out this bound instead of the deadline.
  ASSERT_EQ(late.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = late.get();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("deadline"), std::string::npos) << got.error().message();
  held->used("0xheld");
  held.reset();
  EXPECT_EQ(takeAndUse(*source_), 8u);  // the late call took nothing
}

// A transfer whose signed bytes the journal recorded with their nonce, and whose process
// then died before the node answered (its lease ends unused, as the server rolls back the
// dead connection's transaction): while the entry is signed the nonce stays taken; the
// entry's end decides after that.
TEST_F(NonceTest, AJournalEntryStillSignedHoldsItsNonce) {
  struct Case {
    const char* name;
    bool journalCounted;  // the source counts the journal's entries
    const eth::Address* entrySender;
    bool nonceRecorded;
    std::optional<journal::State> endedAs;  // nullopt: left signed
    bool keptByRecovery;                    // keepSent before the end
    std::uint64_t next;
  };
  const Case cases[] = {
      {"left signed", true, &kSender, true, std::nullopt, false, 8},
      {"failed: never reached the chain", true, &kSender, true, journal::State::Failed, false, 7},
      {"found on the chain by recovery", true, &kSender, true, journal::State::Succeeded, true, 8},
      // The node's count (here still 7) is all that holds it then.
      {"succeeded, not kept", true, &kSender, true, journal::State::Succeeded, false, 7},
      {"another sender's entry", true, &kOther, true, std::nullopt, false, 7},
      {"recorded without a nonce", true, &kSender, false, std::nullopt, false, 7},
      {"the journal is not counted", false, &kSender, true, std::nullopt, false, 7},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = openSource(true);
    ASSERT_TRUE(source && journal_);
    auto counting = c.journalCounted ? source : openSource(false);
    ASSERT_TRUE(counting);
    ASSERT_TRUE(rows("DELETE FROM `corvane_nonce`").empty());
    ASSERT_TRUE(rows("DELETE FROM `corvane_transfer_journal`").empty());
    auto claimed = journal_->claim(journal::Request{"held-" + std::to_string(n++), "eth", "eth",
                                                    eth::checksumText(*c.entrySender),
                                                    eth::checksumText(kOther), "1"});
    ASSERT_TRUE(claimed && claimed->won);
    {
      auto lease = take(*source, *c.entrySender);
      ASSERT_TRUE(lease);
      EXPECT_EQ(source->heldNonce(*c.entrySender), std::optional<std::uint64_t>(7));
      const eth::Address& notHeld = c.entrySender == &kSender ? kOther : kSender;
      EXPECT_EQ(source->heldNonce(notHeld), std::nullopt);
      ASSERT_TRUE(journal_->recordSigned(
          claimed->entry.key, "0x" + std::string(64, 'c'), "02f8",
          c.nonceRecorded ? source->heldNonce(*c.entrySender) : std::nullopt));
      if (c.keptByRecovery) {
        ASSERT_TRUE(source->keepSent(*c.entrySender, 7, "0x" + std::string(64, 'c')));
      }
      if (c.endedAs) {
        const journal::Answer answer = *c.endedAs == journal::State::Succeeded
                                           ? journal::Answer{"200", "success", "0x"}
                                           : journal::Answer{"1100", "not sent", ""};
        auto ended =
            journal_->finish(claimed->entry.key, journal::State::Signed, *c.endedAs, answer, false);
        ASSERT_TRUE(ended && *ended);
      }
    }
    EXPECT_EQ(source->heldNonce(*c.entrySender), std::nullopt);  // the lease has ended
    auto next = take(*counting);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->nonce(), c.next);
  }
}

}  // namespace
}  // namespace corvane::tracking
