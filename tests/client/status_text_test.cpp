// How corvane-client status prints an answer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "status.h"

namespace corvane::client {
namespace {

::service::GetTransferResponse found() {
  ::service::GetTransferResponse r;
  // The finish time, the rebroadcast count and the tracking part stay unset on purpose: the tests
  // below check how each output treats unset fields.
  r.set_code("200");
  r.set_msg("success");
  r.set_source("journal");
  r.set_state("succeeded");
  r.set_id("pay-1");
  r.set_network("eth");
  r.set_coin("eth");
  r.set_amount("1000");
  r.set_txhash("0xab");
  r.set_answercode("200");
  r.set_ledgerwritten(true);
  r.set_createdat("2026-12-21T10:00:00.000Z");
  return r;
}

// Looks for whole lines with their padding and line break, so a change in column width fails here
// too.
TEST(StatusTextTest, HumanFormShowsTheFieldsThatApply) {
  const std::string text = statusHumanText(found());
  // Comparing rfind(..., 0) with 0 tests for a prefix, so the code and the message have to be the
  // first two lines.
  EXPECT_EQ(text.rfind("code:         200\nmsg:          success\n", 0), 0u) << text;
  EXPECT_NE(text.find("state:        succeeded\n"), std::string::npos);
  EXPECT_NE(text.find("txHash:       0xab\n"), std::string::npos);
  EXPECT_NE(text.find("ledgerRow:    yes\n"), std::string::npos);
  EXPECT_EQ(text.find("finishedAt"), std::string::npos) << "empty fields are left out";
  EXPECT_EQ(text.find("rebroadcasts"), std::string::npos);
}

TEST(StatusTextTest, TheTrackersViewFollowsWhenThereIsOne) {
  auto r = found();
  // Has to run before mutable_tracking(), since that call creates the part whose absence is
  // checked here.
  EXPECT_EQ(statusHumanText(r).find("receipt"), std::string::npos);
  auto* t = r.mutable_tracking();
  t->set_state("confirmed");
  t->set_outcome("success");
  t->set_minedhash("0xcd");
  t->set_blocknumber(120);
  t->set_confirmations(12);
  t->set_gasused(21000);
  t->set_fee("42000000000000");
  t->set_bumps(1);
  t->add_hashes("0xab");
  t->add_hashes("0xcd");
  const std::string text = statusHumanText(r);
  for (const char* line :
       {"receipt:      confirmed\n", "outcome:      success\n", "minedHash:    0xcd\n",
        "block:        120\n", "confirmations: 12\n", "gasUsed:      21000\n",
        "fee:          42000000000000\n", "feeBumps:     1\n", "hashes:       0xab 0xcd\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  EXPECT_EQ(text.find("energy"), std::string::npos) << "an Ethereum transfer has no energy";
  auto j = nlohmann::json::parse(statusJsonText(r));
  EXPECT_EQ(j.at("tracking").at("state"), "confirmed");
  EXPECT_EQ(j.at("tracking").at("confirmations"), "12");  // uint64 reads as a JSON string
  EXPECT_EQ(j.at("tracking").at("hashes").size(), 2u);
}

// The full text is compared, so no other label may appear, not even one for a false flag or a zero
// count.
TEST(StatusTextTest, ARefusalShowsCodeAndMessageOnly) {
  ::service::GetTransferResponse r;
  r.set_code("1107");
  r.set_msg("no transfer with this id or hash");
  EXPECT_EQ(statusHumanText(r),
            "code:         1107\nmsg:          no transfer with this id or hash\n");
}

// The JSON form keeps unset fields, unlike the human one: finishedAt is an empty string and
// rebroadcasts the number 0. Scripts can thus read a key without testing for it first, and the
// total of 20 fails when a field is added or dropped.
TEST(StatusTextTest, JsonHasEveryField) {
  auto j = nlohmann::json::parse(statusJsonText(found()));
  EXPECT_EQ(j.at("code"), "200");
  EXPECT_EQ(j.at("txHash"), "0xab");
  EXPECT_EQ(j.at("ledgerWritten"), true);
  EXPECT_EQ(j.at("finishedAt"), "");
  EXPECT_EQ(j.at("rebroadcasts"), 0);
  EXPECT_EQ(j.size(), 20u);
}

}  // namespace
}  // namespace corvane::client
