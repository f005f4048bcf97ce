// The metered journal store: each write timed under its transfer's network, failures
// counted, reads untouched, and nothing wrapped with metrics off.

#include <gtest/gtest.h>

#include "journal/gate.h"
#include "support/memory_journal.h"
#include "support/recording_metrics.h"
#include "transfer/metered.h"

namespace corvane::transfer {
namespace {

using Events = std::vector<std::string>;

// The third field follows the network: "eth" keeps "eth", and any other name, such as "tron", gets
// "trx". Tests here vary only the id and the network.
journal::Request request(const std::string& id, const std::string& network) {
  return journal::Request{id, network, network == "eth" ? "eth" : "trx", "from", "to", "1"};
}

// Member order matters: the store is built from memory and metrics, and the gate from the store.
// memory keeps its concrete type so that a test can set errors on it or write to it behind the
// metering.
struct Metered {
  std::shared_ptr<testsupport::MemoryStore> memory = std::make_shared<testsupport::MemoryStore>();
  std::shared_ptr<testsupport::RecordingMetrics> metrics =
      std::make_shared<testsupport::RecordingMetrics>();
  std::shared_ptr<journal::Store> store = meter(memory, metrics);
  journal::Gate gate{store};
};

TEST(MeteredStore, EachWriteOfACallIsTimedUnderItsNetwork) {
  const journal::Answer ok{"200", "", "0xabc"};
  struct Row {
    const char* name;
    const char* network;
    // Receives a ticket that admit has already claimed, so one write is on record before it runs.
    std::function<void(journal::Gate&, journal::Ticket&)> end;
    Events events;
  };
  // The claim made by admit is the first event of each list. success_with_row then adds writeAhead
  // and succeed, three in all, while success_row_later adds a separate ledger mark and reaches
  // four.
  const Row rows[] = {
      {"success_with_row",
       "eth",
       [&](journal::Gate& g, journal::Ticket& t) {
         ASSERT_FALSE(g.writeAhead(t, ok.txHash, "00"));
         g.succeed(t, ok, true);
       },
       {"stage eth/journal_write", "stage eth/journal_write", "stage eth/journal_write"}},
      {"success_row_later",
       "tron",
       [&](journal::Gate& g, journal::Ticket& t) {
         ASSERT_FALSE(g.writeAhead(t, ok.txHash, "00"));
         g.succeed(t, ok, false);
         // This call passes only a key, yet its event must still say tron, so the network has to
         // be remembered from the claim.
         ASSERT_TRUE(g.store().markLedgerWritten(t.key()));
       },
       {"stage tron/journal_write", "stage tron/journal_write", "stage tron/journal_write",
        "stage tron/journal_write"}},
      {"final_failure",
       "tron",
       [&](journal::Gate& g, journal::Ticket& t) {
         g.fail(t, {"1100", "bad", ""});
       },
       {"stage tron/journal_write", "stage tron/journal_write"}},
      {"retryable_releases",
       "eth",
       [&](journal::Gate& g, journal::Ticket& t) {
         g.retryable(t, {"1103", "down", ""});
       },
       {"stage eth/journal_write", "stage eth/journal_write"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh set for each row, because the rows share the id "id-1" and their event lists must
    // start empty.
    Metered m;
    auto admitted = m.gate.admit(request("id-1", r.network));
    ASSERT_TRUE(admitted.ticket);
    r.end(m.gate, *admitted.ticket);
    EXPECT_EQ(m.metrics->events(), r.events);
    // Reads are not journal writes.
    m.metrics->clear();
    ASSERT_TRUE(m.store->findById("id-1"));
    ASSERT_TRUE(m.store->unresolved(0));
    EXPECT_TRUE(m.metrics->events().empty());
  }
}

TEST(MeteredStore, AFailingWriteIsTimedAndCounted) {
  Metered m;
  m.memory->claimError = "Lost connection";
  auto refused = m.gate.admit(request("id-1", "eth"));
  EXPECT_FALSE(refused.ticket);
  // The failed claim is timed first and counted second, and nothing follows because no ticket was
  // given out.
  EXPECT_EQ(m.metrics->events(), (Events{"stage eth/journal_write", "journal failed"}));

  // The injected error stays until reset, and would refuse the second claim as well.
  m.memory->claimError.reset();
  m.memory->recordError = "Lost connection";
  m.metrics->clear();
  auto admitted = m.gate.admit(request("id-2", "tron"));
  ASSERT_TRUE(admitted.ticket);
  // A true result means an error here; the successful rows above expect false.
  EXPECT_TRUE(m.gate.writeAhead(*admitted.ticket, "0xabc", "00"));
  const Events events = m.metrics->events();
  // events[0] is the successful claim, so the failed write takes the next two places. The size
  // check guards both indexes.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1], "stage tron/journal_write");
  EXPECT_EQ(events[2], "journal failed");
}

TEST(MeteredStore, AnEntryThisProcessDidNotClaimShowsWithoutANetwork) {
  // Recovery after a restart writes to entries claimed before it.
  Metered m;
  // Claimed directly on the memory store, so the metered store does not learn the network of this
  // key.
  auto before = m.memory->claim(request("id-1", "eth"));
  ASSERT_TRUE(before && before->won);
  ASSERT_TRUE(m.store->note(before->entry.key, "looked at", true));
  EXPECT_EQ(m.metrics->events(), (Events{"stage /journal_write"}));
}

TEST(MeteredStore, WithoutMetricsTheStoreIsHandedBackUnwrapped) {
  auto memory = std::make_shared<testsupport::MemoryStore>();
  std::shared_ptr<journal::Store> store = memory;
  std::shared_ptr<admin::Metrics> none;
  // nullMetrics() hands out an object this pointer does not own, hence the deleter that does
  // nothing.
  std::shared_ptr<admin::Metrics> null(&admin::nullMetrics(), [](admin::Metrics*) {});
  EXPECT_EQ(meter(store, none), store);
  EXPECT_EQ(meter(store, null), store);
  EXPECT_NE(meter(store, std::make_shared<testsupport::RecordingMetrics>()), store);
}

}  // namespace
}  // namespace corvane::transfer
