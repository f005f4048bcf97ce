// The journal's census against the test MariaDB server, and as /metrics shows it.

#include <gtest/gtest.h>

#include "admin/prometheus_metrics.h"
#include "journal/census.h"
#include "journal_fixture.h"
#include "support/prom_text.h"
#include "transfer/metered.h"

namespace corvane::journal {
namespace {

// Requests built here differ only in their id, so that is all that sets one claim apart from
// another.
Request request(const std::string& id) {
  return Request{
      id, "tron", "trx", "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8", "TNPeeaaFB7K9cmo4uQpcU32zGK8G1NYqeL",
      "1"};
}

class CensusTest : public JournalMysqlTest {
 protected:
  // Returns the new entry's key for the later updates. An ASSERT can't be used in a function that
  // returns a value, so a lost or failed claim is recorded by the EXPECT and yields 0.
  std::uint64_t claim(const std::string& id) {
    auto c = store_->claim(request(id));
    EXPECT_TRUE(c && c->won);
    return c ? c->entry.key : 0;
  }
};

// Indexes by the enum's numeric value, so it relies on byState being laid out in State order; the
// state stored in the pair is not checked.
std::int64_t countOf(const Census& c, State s) {
  return c.byState[static_cast<std::size_t>(s)].second;
}

TEST_F(CensusTest, CountsEachStateAndAgesOnlyTheUnfinished) {
  auto empty = takeCensus(*pool_);
  ASSERT_TRUE(empty) << empty.error().message();
  for (const auto& [state, count] : empty->byState) EXPECT_EQ(count, 0) << stateName(state);
  // With nothing unfinished the age is absent, not 0, which would read as an entry claimed just
  // now.
  EXPECT_FALSE(empty->oldestUnfinishedSeconds);

  // b and c are both signed with this one hash.
  const Answer ok{"200", "", "0x" + std::string(64, 'b')};
  const std::uint64_t a = claim("a");
  const std::uint64_t b = claim("b");
  const std::uint64_t c = claim("c");
  claim("d");
  // The four entries end in four different states: a Failed straight from Claimed, b Signed, c
  // Succeeded by way of Signed, d still Claimed. c has to be signed first because its finish names
  // Signed as the state it leaves.
  ASSERT_TRUE(store_->recordSigned(b, ok.txHash, "ab", std::nullopt));
  ASSERT_TRUE(store_->recordSigned(c, ok.txHash, "cd", std::nullopt));
  // The star reaches the result inside the returned wrapper; without it the assertion would only
  // show that the call went through, not that the state changed.
  ASSERT_TRUE(*store_->finish(c, State::Signed, State::Succeeded, ok, true));
  ASSERT_TRUE(*store_->finish(a, State::Claimed, State::Failed, {"1100", "no", ""}, false));
  // The oldest open one is a minute old.
  ASSERT_TRUE(
      admin_->exec("UPDATE `corvane_transfer_journal` SET `created_at` = "
                   "UTC_TIMESTAMP(3) - INTERVAL 60 SECOND WHERE `id` = " +
                   std::to_string(b)));
  // And a finished one older still does not count as waiting.
  ASSERT_TRUE(
      admin_->exec("UPDATE `corvane_transfer_journal` SET `created_at` = "
                   "UTC_TIMESTAMP(3) - INTERVAL 1 DAY WHERE `id` = " +
                   std::to_string(c)));

  auto census = takeCensus(*pool_);
  ASSERT_TRUE(census) << census.error().message();
  EXPECT_EQ(countOf(*census, State::Claimed), 1);
  EXPECT_EQ(countOf(*census, State::Signed), 1);
  EXPECT_EQ(countOf(*census, State::Succeeded), 1);
  EXPECT_EQ(countOf(*census, State::Failed), 1);
  ASSERT_TRUE(census->oldestUnfinishedSeconds);
  // b is 60 seconds old and d only moments, so a figure under 60 would mean the wrong open entry
  // was picked. c is 86400 seconds old, so reaching the upper bound would mean finished entries
  // were counted too.
  EXPECT_GE(*census->oldestUnfinishedSeconds, 60.0);
  EXPECT_LT(*census->oldestUnfinishedSeconds, 86400.0);

  // The same numbers on /metrics, through the source the process registers.
  admin::PrometheusMetrics metrics;
  metrics.setJournalSource(transfer::journalSource(pool_));
  auto text = testsupport::parsePromText(metrics.text());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->types.at("corvane_journal_transfers"), "gauge");
  for (const char* state : {"claimed", "signed", "succeeded", "failed"}) {
    EXPECT_EQ(text->value("corvane_journal_transfers", {{"state", state}}), 1.0) << state;
  }
  auto age = text->value("corvane_journal_oldest_unfinished_age_seconds");
  ASSERT_TRUE(age);
  // No exact match with the census above, since this is a separate, later reading and b keeps
  // ageing.
  EXPECT_GE(*age, 60.0);
}

TEST_F(CensusTest, AJournalThatCannotBeReadLeavesItsFamiliesOut) {
  ASSERT_TRUE(admin_->exec("DROP TABLE `corvane_transfer_journal`"));
  auto census = takeCensus(*pool_);
  ASSERT_FALSE(census);
  // The error has to name the table, so that whoever reads it knows what could not be read.
  EXPECT_NE(census.error().message().find("corvane_transfer_journal"), std::string::npos)
      << census.error().message();

  admin::PrometheusMetrics metrics;
  metrics.setJournalSource(transfer::journalSource(pool_));
  auto text = testsupport::parsePromText(metrics.text());
  ASSERT_TRUE(text) << text.error().message();
  // The families must be missing rather than zero, because zeros would look just like the empty
  // journal in the test above.
  EXPECT_TRUE(text->all("corvane_journal_transfers").empty());
  EXPECT_FALSE(text->value("corvane_journal_oldest_unfinished_age_seconds"));
  // The rest of the scrape is there.
  EXPECT_TRUE(text->value("corvane_transfers_in_flight"));
}

}  // namespace
}  // namespace corvane::journal
