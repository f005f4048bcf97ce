// The journal's pure parts: what counts as the same transfer, state texts, the table's
// upgrade plan.

#include "journal/entry.h"

#include <gtest/gtest.h>

#include "journal/schema.h"

namespace corvane::journal {
namespace {

// Checks the journal code that needs no database: comparing two requests, turning states into text
// and back, and building the SQL that creates or upgrades the table. The comparison runs over a
// table of retries, each a copy of kFirst with at most one field changed, so a failing case names
// the field at fault. The other tests call the functions directly. SQL is compared as literal
// text, so a renamed table, column or index has to be changed here too.
const Request kFirst{"id-1",
                     "tron",
                     "trx",
                     "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8",
                     "TVjsyZ7fYF3qLF6BQgPmTEZy1xrNNyVAAA",
                     "1500"};

struct RetryCase {
  const char* name;
  Request retry;
  bool same;
};

// Changes a copy, so kFirst stays as it is for the other cases. The parameter is a plain function
// pointer, which means the lambdas passed in cannot capture anything.
Request with(void (*change)(Request&)) {
  Request r = kFirst;
  change(r);
  return r;
}

class SameTransferTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(SameTransferTest, ComparesEveryFieldAndAmountsAsNumbers) {
  EXPECT_EQ(sameTransfer(kFirst, GetParam().retry), GetParam().same);
}

// The amounts "0001500" and "+1500" both read as 1500 and match, while "15OO" ends in two letters,
// is no number and so matches nothing. The case names become part of the test names and must stay
// unique, without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Retries, SameTransferTest,
    ::testing::Values(
        RetryCase{"identical", kFirst, true},
        RetryCase{"leading_zeros", with([](Request& r) { r.amount = "0001500"; }), true},
        RetryCase{"plus_sign", with([](Request& r) { r.amount = "+1500"; }), true},
        RetryCase{"other_amount", with([](Request& r) { r.amount = "1501"; }), false},
        RetryCase{"unreadable_amount", with([](Request& r) { r.amount = "15OO"; }), false},
        RetryCase{"other_network", with([](Request& r) { r.network = "eth"; }), false},
        RetryCase{"other_coin", with([](Request& r) { r.coin = "usdt"; }), false},
        RetryCase{"other_sender", with([](Request& r) { r.from = r.to; }), false},
        RetryCase{"other_recipient", with([](Request& r) { r.to = r.from; }), false},
        RetryCase{"other_id", with([](Request& r) { r.id = "id-2"; }), false}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST(StateTest, TextsReadBack) {
  for (State s : {State::Claimed, State::Signed, State::Succeeded, State::Failed}) {
    auto back = parseState(stateName(s));
    ASSERT_TRUE(back) << stateName(s);
    EXPECT_EQ(*back, s);
  }
  // Parsing is strict about case: the capitalised text is refused although the state itself
  // exists.
  EXPECT_FALSE(parseState("Signed"));
  EXPECT_FALSE(parseState(""));
  EXPECT_TRUE(isFinal(State::Failed));
  EXPECT_FALSE(isFinal(State::Signed));
}

TEST(SchemaTest, ACompleteTableNeedsNothing) {
  const std::vector<std::string> columns = {
      "id",         "id_key",         "transfer_id",    "network",  "coin",      "from",
      "to",         "amount",         "state",          "tx_hash",  "signed_tx", "answer_code",
      "answer_msg", "answer_tx_hash", "ledger_written", "attempts", "note",      "created_at",
      "updated_at", "finished_at",    "nonce"};
  // The last index is given in capitals on purpose: it still counts as present, so index names are
  // matched without regard to case.
  const std::vector<std::string> indexes = {"PRIMARY", "idx_corvane_transfer_journal_id_key",
                                            "idx_corvane_transfer_journal_state",
                                            "IDX_CORVANE_TRANSFER_JOURNAL_TX_HASH"};
  EXPECT_TRUE(upgradeStatements(columns, indexes).empty());

  // A table from before managed nonces were recorded gains the one column.
  std::vector<std::string> older = columns;
  // This removes "nonce" only because it is the last of the columns above; a column added after it
  // would be dropped instead.
  older.pop_back();
  EXPECT_EQ(upgradeStatements(older, indexes),
            std::vector<std::string>{
                "ALTER TABLE `corvane_transfer_journal` ADD `nonce` bigint unsigned NULL"});

  std::vector<std::string> fewer = columns;
  fewer.erase(std::find(fewer.begin(), fewer.end(), "note"));
  auto plan = upgradeStatements(fewer, {"PRIMARY"});
  // One missing column and three missing indexes make 1 + 3 = 4 statements, with the column first.
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan[0], "ALTER TABLE `corvane_transfer_journal` ADD `note` longtext NULL");
  EXPECT_EQ(plan[1],
            "CREATE UNIQUE INDEX `idx_corvane_transfer_journal_id_key` ON "
            "`corvane_transfer_journal` (`id_key`)");
}

TEST(SchemaTest, TheTableIsCreatedInUtf8mb4WithItsUniqueKey) {
  const std::string sql = createTableStatement();
  EXPECT_EQ(sql.rfind("CREATE TABLE IF NOT EXISTS `corvane_transfer_journal` (", 0), 0u);
  EXPECT_NE(sql.find("UNIQUE INDEX `idx_corvane_transfer_journal_id_key` (`id_key`)"),
            std::string::npos);
  EXPECT_NE(sql.find(") DEFAULT CHARSET=utf8mb4"), std::string::npos);
}

}  // namespace
}  // namespace corvane::journal
