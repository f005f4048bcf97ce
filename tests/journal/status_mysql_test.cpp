// The GetTransfer answer over the real journal and ledger tables.

#include <gtest/gtest.h>

#include "journal/codes.h"
#include "journal/gate.h"
#include "journal/ledger_rows.h"
#include "journal/status.h"
#include "journal_fixture.h"

namespace corvane::journal {
namespace {

// Checks where a status query gets its answer: from the journal when it has the transfer,
// otherwise from the ledger, and from the ledger alone when no journal store is given. The fixture
// makes one transfer that both tables hold and one that only the ledger holds, and the source
// field of each answer shows which table was used. The last test drops the journal table, which
// does no harm elsewhere because each test has its own database.
const std::string kHash = "0x" + std::string(64, '7');
const std::string kOldHash = "0x" + std::string(64, '8');

::service::GetTransferRequest byId(const std::string& id) {
  ::service::GetTransferRequest r;
  // Only one of the two keys is set, here and in byHash, so each query tests a single way of
  // looking up.
  r.set_id(id);
  return r;
}

::service::GetTransferRequest byHash(const std::string& hash) {
  ::service::GetTransferRequest r;
  r.set_txhash(hash);
  return r;
}

class StatusTest : public JournalMysqlTest {
 protected:
  void SetUp() override {
    JournalMysqlTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ledger_ = std::make_shared<MysqlLedgerRows>(pool_, mysqlLedger_);

    // One transfer through the journal, and one older one only in the ledger.
    Gate gate(store_);
    auto admitted =
        gate.admit(Request{"new-1", "tron", "usdt", "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8",
                           "TVjsyZ7fYF3qLF6BQgPmTEZy1xrNNyVAAA", "25"});
    ASSERT_TRUE(admitted.ticket);
    ASSERT_FALSE(gate.writeAhead(*admitted.ticket, kHash, "0a02"));
    // The transfer path writes the ledger row before it ends the entry.
    ledger::TransferRecord row{.TxId = "new-1", .Network = "tron", .Coin = "usdt", .TxHash = kHash};
    // This row has no amount and no addresses, so the "25" expected later can only have come from
    // the journal.
    ASSERT_TRUE(mysqlLedger_->insert(row));
    (void)gate.succeed(*admitted.ticket, Answer{"200", "success", kHash}, true);
    ledger::TransferRecord old{.TxId = "old-1",
                               .Network = "eth",
                               .Coin = "eth",
                               .From = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                               .To = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                               .Amount = "9",
                               .TxHash = kOldHash};
    ASSERT_TRUE(mysqlLedger_->insert(old));
  }

  std::shared_ptr<MysqlLedgerRows> ledger_;
};

TEST_F(StatusTest, TheJournalAnswersByIdAndByHash) {
  // Both keys must lead to the same entry, so the two answers are held to one list of
  // expectations.
  for (const auto& req : {byId("new-1"), byHash(kHash)}) {
    auto resp = lookupTransfer(store_.get(), *ledger_, req);
    EXPECT_EQ(resp.code(), "200");
    EXPECT_EQ(resp.source(), "journal");
    EXPECT_EQ(resp.state(), "succeeded");
    EXPECT_EQ(resp.id(), "new-1");
    EXPECT_EQ(resp.network(), "tron");
    EXPECT_EQ(resp.coin(), "usdt");
    EXPECT_EQ(resp.amount(), "25");
    EXPECT_EQ(resp.txhash(), kHash);
    EXPECT_EQ(resp.answercode(), "200");
    EXPECT_EQ(resp.answertxhash(), kHash);
    EXPECT_TRUE(resp.ledgerwritten());
    EXPECT_FALSE(resp.createdat().empty());
    EXPECT_FALSE(resp.finishedat().empty());
  }
}

TEST_F(StatusTest, ATransferOlderThanTheJournalIsAnsweredFromTheLedger) {
  auto resp = lookupTransfer(store_.get(), *ledger_, byId("old-1"));
  EXPECT_EQ(resp.code(), "200");
  EXPECT_EQ(resp.source(), "ledger");
  // The ledger has no journal state to report, so its rows get a word of their own in place of
  // "succeeded".
  EXPECT_EQ(resp.state(), "recorded");
  EXPECT_EQ(resp.txhash(), kOldHash);
  EXPECT_EQ(resp.amount(), "9");
}

TEST_F(StatusTest, WithTheJournalOffOnlyLedgerRowsAreKnown) {
  // A null store means that the journal is switched off. The transfer is still found through its
  // ledger row, but the source changes to "ledger".
  auto found = lookupTransfer(nullptr, *ledger_, byHash(kHash));
  EXPECT_EQ(found.code(), "200") << "the journal's transfer has its ledger row";
  EXPECT_EQ(found.source(), "ledger");
  auto missing = lookupTransfer(nullptr, *ledger_, byId("nobody"));
  EXPECT_EQ(missing.code(), kCodeNotFound);
  // The message differs from the plain not-found text, so a caller can tell that only part of the
  // records was searched.
  EXPECT_NE(missing.msg().find("journal is off"), std::string::npos) << missing.msg();
}

TEST_F(StatusTest, UnknownAndEmptyQueriesAreRefused) {
  auto missing = lookupTransfer(store_.get(), *ledger_, byId("nobody"));
  EXPECT_EQ(missing.code(), kCodeNotFound);
  EXPECT_EQ(missing.msg(), kMsgNotFound);
  EXPECT_TRUE(missing.state().empty());
  // A query with neither id nor hash gets its own code, apart from the one for a transfer that
  // does not exist.
  auto empty = lookupTransfer(store_.get(), *ledger_, ::service::GetTransferRequest{});
  EXPECT_EQ(empty.code(), kCodeNoKey);
  EXPECT_EQ(empty.msg(), kMsgNoKey);
}

TEST_F(StatusTest, AJournalThatCannotBeReadIsSaid) {
  ASSERT_TRUE(admin_->exec("DROP TABLE `corvane_transfer_journal`"));
  auto resp = lookupTransfer(store_.get(), *ledger_, byId("new-1"));
  // "new-1" also has a ledger row, yet the answer is the error: a journal that cannot be read is
  // not passed over in favour of the ledger. Error 1146 is the server's code for a missing table.
  EXPECT_EQ(resp.code(), "1100");
  EXPECT_EQ(resp.msg().rfind("transfer journal: Error 1146", 0), 0u) << resp.msg();
}

}  // namespace
}  // namespace corvane::journal
