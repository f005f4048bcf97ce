// How corvane-client status prints an answer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "status.h"

namespace corvane::client {
namespace {

::service::GetTransferResponse found() {
  ::service::GetTransferResponse r;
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

TEST(StatusTextTest, HumanFormShowsTheFieldsThatApply) {
  const std::string text = statusHumanText(found());
  EXPECT_EQ(text.rfind("code:         200\nmsg:          success\n", 0), 0u) << text;
  EXPECT_NE(text.find("state:        succeeded\n"), std::string::npos);
  EXPECT_NE(text.find("txHash:       0xab\n"), std::string::npos);
  EXPECT_NE(text.find("ledgerRow:    yes\n"), std::string::npos);
  EXPECT_EQ(text.find("finishedAt"), std::string::npos) << "empty fields are left out";
  EXPECT_EQ(text.find("rebroadcasts"), std::string::npos);
}

TEST(StatusTextTest, ARefusalShowsCodeAndMessageOnly) {
  ::service::GetTransferResponse r;
  r.set_code("1107");
  r.set_msg("no transfer with this id or hash");
  EXPECT_EQ(statusHumanText(r),
            "code:         1107\nmsg:          no transfer with this id or hash\n");
}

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
