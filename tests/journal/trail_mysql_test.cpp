// One call's trail through the journal, on and off.

#include <gtest/gtest.h>

#include "journal/codes.h"
#include "journal/trail.h"
#include "journal_fixture.h"

namespace corvane::journal {
namespace {

// Drives a Trail through the steps of one call: begin, beforeBroadcast, broadcastFailed when
// sending went wrong, then succeed or fail. From begin and broadcastFailed an empty result means
// the call goes ahead, and a value is the answer to end it with. Without a Gate the trail is off
// and passes answers through. With one, the tests also read the entry's state back from the store,
// so they check what was kept and not only what was answered.
const std::string kHash = "0x" + std::string(64, 'c');

Request request(const std::string& id) {
  return Request{id,
                 "eth",
                 "eth",
                 "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                 "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                 "10"};
}

TEST(TrailOffTest, EveryStepGoesAheadAndAnswersPassUnchanged) {
  Trail trail;
  EXPECT_FALSE(trail.on());
  EXPECT_FALSE(trail.begin(request("")));
  EXPECT_FALSE(trail.beforeBroadcast(kHash, "02"));
  Answer failure{"1100", "nonce too low", ""};
  // Set by the callback if it runs. With the journal on, its true would turn the failure into a
  // success.
  bool asked = false;
  auto after = trail.broadcastFailed(failure, [&]() -> Result<bool> {
    asked = true;
    return true;
  });
  EXPECT_EQ(after, failure);
  EXPECT_FALSE(asked) << "without the journal the chain is not asked";
  EXPECT_EQ(trail.fail(failure), failure);
  EXPECT_EQ(trail.retryable(failure), failure);
  Answer ok{"200", "success", kHash};
  EXPECT_EQ(trail.succeed(ok, false), ok);
}

class TrailTest : public JournalMysqlTest {
 protected:
  void SetUp() override {
    JournalMysqlTest::SetUp();
    // A failed ASSERT or a skip in the base only leaves the base function, so without this check
    // the Gate would be built over a store that may not be there.
    if (HasFatalFailure() || IsSkipped()) return;
    gate_ = std::make_unique<Gate>(store_);
  }

  State stateOf(const std::string& id) {
    auto e = store_->findById(id);
    EXPECT_TRUE(e && *e);
    // Claimed is only a filler that avoids reading an absent entry; the expectation above has
    // already failed the test by then.
    return e && *e ? (*e)->state : State::Claimed;
  }

  std::unique_ptr<Gate> gate_;
};

struct BroadcastFailureCase {
  const char* name;
  // Stands in for asking the chain about the hash: yes, no, or an error when it cannot be told.
  std::function<Result<bool>()> known;
  bool carriesOn;          // the chain has it: a success after all
  std::string answerCode;  // otherwise
  State entry;             // what the journal holds afterwards (before succeed)
};

class BroadcastFailureTest : public TrailTest,
                             public ::testing::WithParamInterface<BroadcastFailureCase> {};

TEST_P(BroadcastFailureTest, TheChainIsAskedBeforeTheAnswer) {
  const auto& c = GetParam();
  Trail trail(gate_.get());
  ASSERT_TRUE(trail.on());
  ASSERT_FALSE(trail.begin(request("b-1")));
  ASSERT_FALSE(trail.beforeBroadcast(kHash, "02f8"));
  Answer failure{"1100", "read tcp: connection reset", ""};
  auto after = trail.broadcastFailed(failure, c.known);
  EXPECT_EQ(!after.has_value(), c.carriesOn);
  if (after) EXPECT_EQ(after->code, c.answerCode) << after->msg;
  EXPECT_EQ(stateOf("b-1"), c.entry);
  // The entry is still Signed here; succeed is what moves it to Succeeded.
  if (!after) {
    Answer ok{"200", "success", kHash};
    EXPECT_EQ(trail.succeed(ok, true), ok);
    EXPECT_EQ(stateOf("b-1"), State::Succeeded);
  }
}

// An error from the chain is not taken as a no: the answer becomes 1106 instead of the original
// 1100, and the entry stays Signed rather than Failed.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, BroadcastFailureTest,
    ::testing::Values(BroadcastFailureCase{"chain_has_it", []() -> Result<bool> { return true; },
                                           true, "", State::Signed},
                      BroadcastFailureCase{"chain_does_not", []() -> Result<bool> { return false; },
                                           false, "1100", State::Failed},
                      BroadcastFailureCase{
                          "chain_cannot_tell",
                          []() -> Result<bool> { return fail("connection refused"); }, false,
                          "1106", State::Signed}),
    [](const ::testing::TestParamInfo<BroadcastFailureCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(TrailTest, ARepeatedIdIsAnsweredAtTheStart) {
  Trail first(gate_.get());
  ASSERT_FALSE(first.begin(request("r-1")));
  Trail second(gate_.get());
  auto answer = second.begin(request("r-1"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->code, kCodeInProgress);
  // Nothing of the second call touches the first's entry.
  EXPECT_EQ(second.fail(Answer{"1100", "x", ""}).code, "1100");
  EXPECT_EQ(stateOf("r-1"), State::Claimed);
  Answer refused{"4001", "not managed", ""};
  EXPECT_EQ(first.fail(refused), refused);
  // After the first call has failed, the same id gets that call's stored answer, code and text,
  // instead of in-progress.
  EXPECT_EQ(Trail(gate_.get()).begin(request("r-1")), refused);
}

}  // namespace
}  // namespace corvane::journal
