// The gate of one Transfer call and recovery, over the real journal and ledger tables
// and a scripted chain.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "journal/codes.h"
#include "journal/gate.h"
#include "journal/ledger_rows.h"
#include "journal/recovery.h"
#include "journal/recovery_loop.h"
#include "journal_fixture.h"

namespace corvane::journal {
namespace {

// Drives the gate and recovery over real tables while the chain is scripted. Most tests admit a
// request, write its signed bytes ahead, let the ticket go as a dead call would, set what the
// chain knows, and run one recovery pass. They then read the journal entry, the ledger rows, the
// calls the chain received and the entries handed to the callback. The passes are given 0 as their
// quiet period, so entries written a moment ago are taken up at once. Counters and lists on the
// chain and the fixture add up over a whole test, so an extra pass can change the numbers
// expected.
Request request(const std::string& id, const std::string& amount = "1000000") {
  return Request{id,
                 "eth",
                 "usdt",
                 "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                 "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                 amount};
}

// Gives 66 characters, the prefix and one digit 64 times, so two entries in a test get different
// hashes simply by using different digits.
std::string hashOf(char c) { return "0x" + std::string(64, c); }

// A chain that knows what the test says, and answers broadcasts as scripted.
class ScriptedChain final : public ChainView {
 public:
  // RefuseButTake is a node that says no while it holds the transaction; Fail is a call that
  // breaks off, which leaves the outcome open.
  enum class OnBroadcast { Accept, Refuse, Fail, RefuseButTake };

  // An unreachable chain gives an error and not false, because "not there" allows a rebroadcast
  // and "cannot tell" does not. The lookup is counted before that check, so tests can prove that
  // the chain was not even asked.
  Result<bool> known(const std::string& network, const std::string& txHash) override {
    std::lock_guard lock(mu_);
    ++lookups;
    if (unreachable) return fail("connection refused");
    return chain_.count(network + "/" + txHash) != 0;
  }

  Result<Rebroadcast> rebroadcast(const std::string& network,
                                  const std::string& signedTx) override {
    std::lock_guard lock(mu_);
    // Logged before the outcome is chosen, so refused and failed sends count as well.
    broadcasts.push_back(signedTx);
    switch (onBroadcast) {
      case OnBroadcast::Accept:
        // The bytes must have been registered in hashBySigned first, which leftSigned does; at()
        // throws for bytes it does not know. From here on known() finds the transaction.
        chain_.insert(network + "/" + hashBySigned.at(signedTx));
        return Rebroadcast{true, ""};
      case OnBroadcast::Refuse: return Rebroadcast{false, "nonce too low"};
      case OnBroadcast::RefuseButTake:
        chain_.insert(network + "/" + hashBySigned.at(signedTx));
        return Rebroadcast{false, "already known"};
      case OnBroadcast::Fail: break;
    }
    return fail("connection reset");
  }

  // Makes a transaction known without a broadcast, as if the call had sent it before it died.
  void put(const std::string& network, const std::string& hash) {
    std::lock_guard lock(mu_);
    chain_.insert(network + "/" + hash);
  }

  // The script and the records below are public and are used by the tests without the lock. Set
  // them before a recovery loop starts and read them after it has stopped.
  OnBroadcast onBroadcast = OnBroadcast::Accept;
  bool unreachable = false;
  std::map<std::string, std::string> hashBySigned;
  std::vector<std::string> broadcasts;
  int lookups = 0;

 private:
  std::mutex mu_;
  std::set<std::string> chain_;
};

class JournalTest : public JournalMysqlTest {
 protected:
  void SetUp() override {
    JournalMysqlTest::SetUp();
    // A skipped or failed base setup leaves no store to build on, and returning from the base
    // SetUp does not end this one.
    if (HasFatalFailure() || IsSkipped()) return;
    gate_ = std::make_unique<Gate>(store_);
    chain_ = std::make_shared<ScriptedChain>();
    ledger_ = std::make_shared<MysqlLedgerRows>(pool_, mysqlLedger_);
    // The first callback lets recovery ask the gate whether a running call still owns an entry;
    // the second collects what was found on the chain. Both hold this fixture's pointer, so
    // recovery must not run once the fixture is gone.
    recovery_ = std::make_unique<Recovery>(
        store_, chain_, ledger_, [this](const Entry& e) { return gate_->busy(e); },
        [this](const Entry& e) { onChain_.push_back(e); });
  }

  std::uint64_t ledgerCount(const std::string& hash) {
    auto r = rows("SELECT COUNT(*) FROM `corvane_transaction` WHERE `tx_hash` = " +
                  admin_->literal(hash));
    return r.empty() ? 0 : std::stoull(r[0].at(0).value_or("0"));
  }

  // The result has two layers: the outer one fails when the query fails, the inner one is empty
  // when no such id exists. Either case is recorded as a failure and gives a blank entry, so the
  // test goes on without reading through an empty value.
  Entry entry(const std::string& id) {
    auto found = store_->findById(id);
    EXPECT_TRUE(found && *found) << id;
    return found && *found ? **found : Entry{};
  }

  // A transfer left Signed, as a crash after the write ahead leaves it.
  std::uint64_t leftSigned(const std::string& id, char hashChar,
                           std::optional<std::uint64_t> nonce = std::nullopt) {
    // The ticket lives in this local and ends with the function, after which the gate no longer
    // reports the entry as busy and recovery may take it. With the digit '1' the stored bytes are
    // "02f81111" and the hash is 0x followed by 64 ones. The result is the entry's key, or 0 if
    // the request was not admitted.
    auto admitted = gate_->admit(request(id));
    EXPECT_TRUE(admitted.ticket);
    if (!admitted.ticket) return 0;
    const std::string signedTx = "02f8" + std::string(4, hashChar);
    chain_->hashBySigned[signedTx] = hashOf(hashChar);
    // An empty result from writeAhead means go on and broadcast; an answer in it means stop and
    // return that answer to the caller.
    EXPECT_FALSE(gate_->writeAhead(*admitted.ticket, hashOf(hashChar), signedTx, nonce));
    return admitted.ticket->key();
  }

  std::unique_ptr<Gate> gate_;
  std::shared_ptr<ScriptedChain> chain_;
  std::shared_ptr<MysqlLedgerRows> ledger_;
  std::unique_ptr<Recovery> recovery_;
  std::vector<Entry> onChain_;  // what recovery handed on as found on the chain
};

TEST_F(JournalTest, AdmissionAnswersRepeatedIdsFromTheFirstTransfer) {
  EXPECT_EQ(gate_->admit(request("")).answer,
            (Answer{std::string(kCodeIdEmpty), std::string(kMsgIdEmpty), ""}));

  // Admission gives either a ticket, for the call that must do the transfer, or an answer, for a
  // call that must not.
  auto first = gate_->admit(request("pay-1"));
  ASSERT_TRUE(first.ticket);
  EXPECT_FALSE(first.answer);
  // While the first is in flight.
  EXPECT_EQ(gate_->admit(request("pay-1")).answer,
            (Answer{std::string(kCodeInProgress), std::string(kMsgInProgress), ""}));
  EXPECT_TRUE(gate_->inFlight()->contains("pay-1"));

  // The order matters: the signed bytes are stored first, then the outcome, and the ticket is
  // dropped last. Only the drop takes the id off the in-flight list.
  ASSERT_FALSE(gate_->writeAhead(*first.ticket, hashOf('b'), "02f8"));
  Answer ok{"200", "success", hashOf('b')};
  EXPECT_EQ(gate_->succeed(*first.ticket, ok, true), ok);
  first.ticket.reset();
  EXPECT_FALSE(gate_->inFlight()->contains("pay-1"));
  EXPECT_TRUE(gate_->inFlight()->empty());

  // With no call in flight, the answer now comes from the stored entry. "001000000" is the same
  // amount as "1000000" and gets the first answer, while 999 is another transfer under a used id
  // and is turned away.
  EXPECT_EQ(gate_->admit(request("pay-1")).answer, ok);
  EXPECT_EQ(gate_->admit(request("pay-1", "001000000")).answer, ok);
  EXPECT_EQ(gate_->admit(request("pay-1", "999")).answer,
            (Answer{std::string(kCodeIdReused), std::string(kMsgIdReused), ""}));
}

// Both calls pass the given answer through to the caller, but they leave different things behind.
// fail stores it, so the same id gets it again; retryable leaves the id open, so the next
// admission gets a ticket.
TEST_F(JournalTest, AFinalFailureIsAnsweredAgainAndARetryableOneIsRedone) {
  auto refused = gate_->admit(request("refused"));
  ASSERT_TRUE(refused.ticket);
  Answer sealwright{"4001", "address not managed", ""};
  EXPECT_EQ(gate_->fail(*refused.ticket, sealwright), sealwright);
  refused.ticket.reset();
  EXPECT_EQ(gate_->admit(request("refused")).answer, sealwright);

  auto unreachable = gate_->admit(request("unreachable"));
  ASSERT_TRUE(unreachable.ticket);
  Answer down{"1103", "rpc error: code = Unavailable desc = connection refused", ""};
  EXPECT_EQ(gate_->retryable(*unreachable.ticket, down), down);
  unreachable.ticket.reset();
  auto again = gate_->admit(request("unreachable"));
  EXPECT_TRUE(again.ticket) << "a retry after an unreachable signer is done afresh";
}

TEST_F(JournalTest, AWriteAheadThatCannotHappenStopsTheBroadcast) {
  auto admitted = gate_->admit(request("late"));
  ASSERT_TRUE(admitted.ticket);
  // Someone ended the entry meanwhile (recovery of a call that took too long).
  ASSERT_TRUE(*store_->finish(admitted.ticket->key(), State::Claimed, State::Failed,
                              Answer{"1100", "interrupted", ""}, false));
  // writeAhead needs the entry to be still Claimed. Since it was ended above, the stored answer
  // comes back in place of permission to send, and the signed bytes are not written.
  auto stop = gate_->writeAhead(*admitted.ticket, hashOf('c'), "02f8");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, "1100");
  EXPECT_EQ(stop->msg, "interrupted");
  EXPECT_EQ(entry("late").signedTx, "");
}

TEST_F(JournalTest, AnUnknownOutcomeStaysOpenForRecovery) {
  auto admitted = gate_->admit(request("unknown"));
  ASSERT_TRUE(admitted.ticket);
  ASSERT_FALSE(gate_->writeAhead(*admitted.ticket, hashOf('d'), "02f8dddd"));
  // The caller is told that the transfer is in progress, with the cause in the message. It must
  // not be told that it failed, since the transaction may have reached the chain before the
  // connection broke.
  Answer told = gate_->unknown(*admitted.ticket, "read tcp: connection reset");
  EXPECT_EQ(told.code, kCodeInProgress);
  EXPECT_NE(told.msg.find("connection reset"), std::string::npos) << told.msg;
  admitted.ticket.reset();
  EXPECT_EQ(entry("unknown").state, State::Signed);
  // Even with the ticket gone, a retry gets an answer and no ticket; a second signing here could
  // pay twice.
  EXPECT_EQ(gate_->admit(request("unknown")).answer->code, kCodeInProgress);
}

TEST_F(JournalTest, RecoveryFindsTheTransactionOnTheChainAndWritesTheMissingRow) {
  leftSigned("crashed", 'e');
  chain_->put("eth", hashOf('e'));
  // The chain has the hash, so this pass goes straight to Succeeded, hands the entry on and adds
  // the ledger row that the crashed call never wrote.
  auto report = recovery_->runOnce(0);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->succeeded, 1u);
  EXPECT_EQ(report->ledgerRows, 1u);
  EXPECT_TRUE(chain_->broadcasts.empty()) << "a transaction the chain has is not sent again";
  ASSERT_EQ(onChain_.size(), 1u);
  EXPECT_EQ(onChain_[0].request.id, "crashed");
  EXPECT_EQ(ledgerCount(hashOf('e')), 1u);
  Entry e = entry("crashed");
  EXPECT_EQ(e.state, State::Succeeded);
  EXPECT_TRUE(e.ledgerWritten);
  EXPECT_EQ(gate_->admit(request("crashed")).answer, (Answer{"200", "success", hashOf('e')}));

  // A second pass has nothing to do.
  auto second = recovery_->runOnce(0);
  ASSERT_TRUE(second);
  // The counts are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(second->succeeded + second->ledgerRows + second->rebroadcast + second->left, 0u);
  EXPECT_EQ(ledgerCount(hashOf('e')), 1u);
}

TEST_F(JournalTest, RecoveryKeepsALedgerRowAlreadyThere) {
  leftSigned("row-there", 'f');
  chain_->put("eth", hashOf('f'));
  // The row is matched by its hash, so recovery adds no second one and only marks the entry as
  // written. That is why ledgerRows stays 0 while ledgerWritten turns true.
  ledger::TransferRecord row{.TxId = "row-there", .TxHash = hashOf('f')};
  ASSERT_TRUE(mysqlLedger_->insert(row));
  auto report = recovery_->runOnce(0);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ledgerRows, 0u);
  EXPECT_EQ(ledgerCount(hashOf('f')), 1u);
  EXPECT_TRUE(entry("row-there").ledgerWritten);
}

// One scripted reply to a broadcast, with the state and the number of ledger rows expected after a
// single pass.
struct RebroadcastCase {
  const char* name;
  ScriptedChain::OnBroadcast onBroadcast;
  State after;
  unsigned ledgerRows;
};

// Takes the parameter interface alone, because JournalTest already derives from the test base
// class and TestWithParam would bring in a second one.
class RebroadcastTest : public JournalTest,
                        public ::testing::WithParamInterface<RebroadcastCase> {};

TEST_P(RebroadcastTest, TheStoredBytesAreSentOnceAndNothingIsSigned) {
  // The hash is not put on the chain, so the pass finds nothing there and has to send the stored
  // bytes. The nonce 5 must come through to the entry and to the callback.
  leftSigned("unsent", '1', 5);
  chain_->onBroadcast = GetParam().onBroadcast;
  auto report = recovery_->runOnce(0);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(chain_->broadcasts.size(), 1u);
  EXPECT_EQ(chain_->broadcasts.front(), "02f81111") << "exactly the bytes written ahead";
  Entry e = entry("unsent");
  EXPECT_EQ(e.state, GetParam().after);
  // An attempt counts whatever the reply was, so a refused or broken send also leaves 1 here.
  EXPECT_EQ(e.attempts, 1u);
  EXPECT_EQ(ledgerCount(hashOf('1')), GetParam().ledgerRows);
  EXPECT_EQ(e.nonce, std::optional<std::uint64_t>(5));
  // Only a transaction on the chain is handed on (its nonce is then kept for good); one
  // refused, or not known either way, is not.
  if (e.state == State::Succeeded) {
    ASSERT_EQ(onChain_.size(), 1u);
    EXPECT_EQ(onChain_[0].key, e.key);
    EXPECT_EQ(onChain_[0].nonce, std::optional<std::uint64_t>(5));
    EXPECT_EQ(onChain_[0].txHash, hashOf('1'));
  } else {
    EXPECT_TRUE(onChain_.empty());
  }
  if (e.state == State::Failed) {
    ASSERT_TRUE(e.answer);
    EXPECT_EQ(e.answer->code, "1100");
    EXPECT_EQ(e.answer->msg, std::string(kMsgNotOnChain) + "nonce too low");
    // A failure settled by recovery is final for the id too: a retry gets the stored answer and is
    // not signed anew.
    EXPECT_EQ(gate_->admit(request("unsent")).answer, e.answer);
  }
  // Whatever came of it, a later pass sends nothing more once the entry is final.
  (void)recovery_->runOnce(0);
  // In the call_failed case the entry is still Signed and the second pass may send the same bytes
  // again, so the count is checked for final entries only.
  if (isFinal(e.state)) {
    EXPECT_EQ(chain_->broadcasts.size(), 1u);
  }
}

// In "refused_but_taken" the node answers no but the chain has the transaction, and the entry must
// end as Succeeded. A refusal alone is therefore not enough to fail an entry; what the chain holds
// decides.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RebroadcastTest,
    ::testing::Values(
        RebroadcastCase{"accepted", ScriptedChain::OnBroadcast::Accept, State::Succeeded, 1},
        RebroadcastCase{"refused", ScriptedChain::OnBroadcast::Refuse, State::Failed, 0},
        RebroadcastCase{"refused_but_taken", ScriptedChain::OnBroadcast::RefuseButTake,
                        State::Succeeded, 1},
        RebroadcastCase{"call_failed", ScriptedChain::OnBroadcast::Fail, State::Signed, 0}),
    [](const ::testing::TestParamInfo<RebroadcastCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(JournalTest, AChainThatCannotBeAskedLeavesTheEntryOpen) {
  leftSigned("dark", '2');
  chain_->unreachable = true;
  auto report = recovery_->runOnce(0);
  ASSERT_TRUE(report);
  // An entry that cannot be judged is counted as left. Nothing is sent, since the transaction
  // might already be there, and the error goes into the entry's note for whoever looks at it.
  EXPECT_EQ(report->left, 1u);
  EXPECT_TRUE(chain_->broadcasts.empty());
  Entry e = entry("dark");
  EXPECT_EQ(e.state, State::Signed);
  EXPECT_NE(e.note.find("connection refused"), std::string::npos) << e.note;
}

// Two open entries differ in what recovery may do. "stale" is only Claimed and has no ticket, so
// nothing was signed and it can be deleted. "live" still holds its ticket, so it is passed over
// although it is Signed and the chain does not have it.
TEST_F(JournalTest, RecoveryDropsStaleClaimsAndSparesCallsInFlight) {
  auto stale = gate_->admit(request("stale"));
  ASSERT_TRUE(stale.ticket);
  const std::uint64_t staleKey = stale.ticket->key();
  auto live = gate_->admit(request("live"));
  ASSERT_TRUE(live.ticket);
  ASSERT_FALSE(gate_->writeAhead(*live.ticket, hashOf('3'), "02f83333"));
  // The first call died: its ticket is gone, its entry is not.
  stale.ticket.reset();

  auto report = recovery_->runOnce(0);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->released, 1u);
  EXPECT_TRUE(chain_->broadcasts.empty());
  EXPECT_EQ(chain_->lookups, 0) << "the live call's entry is not looked at";
  EXPECT_FALSE(*store_->findByKey(staleKey));
  EXPECT_EQ(entry("live").state, State::Signed);
  // The dropped id is free for a retry.
  EXPECT_TRUE(gate_->admit(request("stale")).ticket);
}

TEST_F(JournalTest, ASucceededEntryWithoutItsRowGetsIt) {
  auto admitted = gate_->admit(request("row-lost"));
  ASSERT_TRUE(admitted.ticket);
  ASSERT_FALSE(gate_->writeAhead(*admitted.ticket, hashOf('4'), "02f84444"));
  (void)gate_->succeed(*admitted.ticket, Answer{"200", "success", hashOf('4')}, false);
  admitted.ticket.reset();
  auto report = recovery_->runOnce(0);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ledgerRows, 1u);
  EXPECT_EQ(ledgerCount(hashOf('4')), 1u);
  EXPECT_TRUE(entry("row-lost").ledgerWritten);
  // The outcome was already settled, so the row is written from the entry alone and the chain is
  // not asked.
  EXPECT_EQ(chain_->lookups, 0);
}

TEST_F(JournalTest, TheLoopRunsRecoveryUntilStopped) {
  leftSigned("looped", '9');
  chain_->put("eth", hashOf('9'));
  // The loop wants shared ownership but the fixture owns recovery_, so the deleter does nothing.
  // The loop is a local and ends before the fixture does.
  RecoveryLoop loop(std::shared_ptr<Recovery>(recovery_.get(), [](Recovery*) {}),
                    std::chrono::milliseconds(20), 0);
  loop.start();
  // Waits for the outcome, however long the machine takes.
  while (entry("looped").state != State::Succeeded) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  loop.stop();
  // Taken after stop, so the count should be settled. The 100 ms wait is five times the 20 ms
  // interval, long enough for a loop still running to show another pass.
  const unsigned passes = loop.passes();
  EXPECT_GE(passes, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(loop.passes(), passes) << "no pass after stop";
  EXPECT_EQ(ledgerCount(hashOf('9')), 1u);
}

TEST_F(JournalTest, LedgerRowsAreFoundByIdAndByHash) {
  ledger::TransferRecord row{.TxId = "Led-1",
                             .Network = "tron",
                             .Coin = "trx",
                             .From = "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8",
                             .To = "TVjsyZ7fYF3qLF6BQgPmTEZy1xrNNyVAAA",
                             .Amount = "5",
                             .TxHash = hashOf('5')};
  ASSERT_TRUE(mysqlLedger_->insert(row));
  auto byId = ledger_->findById("Led-1");
  ASSERT_TRUE(byId && *byId);
  EXPECT_EQ((*byId)->txHash, hashOf('5'));
  EXPECT_EQ((*byId)->amount, "5");
  // A date and time with milliseconds takes 10 + 1 + 8 + 4 = 23 characters, with no zone letter at
  // the end.
  EXPECT_EQ((*byId)->createdAt.size(), 23u) << (*byId)->createdAt;
  // Ids are matched with their case, so "led-1" does not find "Led-1". The lookup itself succeeds
  // and holds nothing.
  auto otherCase = ledger_->findById("led-1");
  ASSERT_TRUE(otherCase);
  EXPECT_FALSE(*otherCase);
  auto byHash = ledger_->findByHash(hashOf('5'));
  ASSERT_TRUE(byHash && *byHash);
  EXPECT_EQ((*byHash)->id, "Led-1");
  EXPECT_TRUE(*ledger_->has(hashOf('5')));
  EXPECT_FALSE(*ledger_->has(hashOf('6')));
}

}  // namespace
}  // namespace corvane::journal
