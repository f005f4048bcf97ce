// The node set and its monitor, driven with in-memory node clients and node selections.

#include "transfer/node_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/recording_metrics.h"

namespace corvane::transfer {
namespace {

using namespace std::chrono_literals;

// An Ethereum client whose height and failures the test controls. The flags are atomic because a
// monitor thread may query the client while the test thread reads or changes them. The hooks are
// plain functions, so set them before the monitor starts.
class FakeEth : public eth::EthClient {
 public:
  explicit FakeEth(std::uint64_t h) : height(h) {}
  std::atomic<std::uint64_t> height;
  std::atomic<bool> failing{false};
  std::atomic<bool> closed{false};
  std::atomic<int> heightCalls{0};
  std::function<void()> onBlockNumber;
  std::function<void()> onClose;

  Result<std::uint64_t> blockNumber(const Context& ctx) override {
    // Counted before any return, so a count of zero proves that no query was attempted.
    ++heightCalls;
    if (onBlockNumber) onBlockNumber();
    // A query without a deadline is answered as a failure, which makes the steady cases fail
    // through an unexpected replacement.
    if (!ctx.deadline()) return fail("no deadline on the height query");
    // Tested before failing: a client that was failing when it was replaced must afterwards report
    // that it is closed.
    if (closed) return fail("client is closed");
    if (failing) return fail("connection refused");
    return height.load();
  }
  // The node set needs only the height and close. The other calls return an error, so a use of
  // them does not pass for a real answer.
  Result<BigInt> chainId(const Context&) override { return fail("unused"); }
  Result<eth::Header> latestHeader(const Context&) override { return fail("unused"); }
  Result<BigInt> maxPriorityFeePerGas(const Context&) override { return fail("unused"); }
  Result<std::uint64_t> estimateGas(const Context&, const eth::CallMsg&) override {
    return fail("unused");
  }
  Result<std::uint64_t> pendingNonce(const Context&, const eth::Address&) override {
    return fail("unused");
  }
  Status sendRawTransaction(const Context&, const Bytes&) override { return fail("unused"); }
  void close() override {
    // The hook runs before the flag is set and lets a test look at the node set at the moment of
    // the close.
    if (onClose) onClose();
    closed = true;
  }
};

// The TRON counterpart, with a signed height. Its query takes no context, so there is no deadline
// to check.
class FakeTron : public tron::TronClient {
 public:
  explicit FakeTron(std::int64_t h) : height(h) {}
  std::atomic<std::int64_t> height;
  std::atomic<bool> failing{false};
  std::atomic<bool> noNum{false};
  std::atomic<bool> closed{false};
  std::function<void()> onNodeInfo;
  std::function<void()> onClose;

  Result<protocol::NodeInfo> getNodeInfo() override {
    if (onNodeInfo) onNodeInfo();
    if (closed) return fail("rpc error: code = Canceled desc = client is closed");
    if (failing) return fail("rpc error: code = Unavailable desc = connection refused");
    protocol::NodeInfo info;
    // The height travels inside a text field. Height 500 becomes "Num:500,ID:0000abcd"; with noNum
    // set the call succeeds but holds no height, which must count as a failed check.
    if (noNum) {
      info.set_block("ID:00");
    } else {
      info.set_block("Num:" + std::to_string(height.load()) + ",ID:0000abcd");
    }
    return info;
  }
  Result<protocol::TransactionExtention> createTransaction2(
      const protocol::TransferContract&) override {
    return fail("unused");
  }
  Result<protocol::TransactionExtention> triggerContract(
      const protocol::TriggerSmartContract&) override {
    return fail("unused");
  }
  Result<protocol::Return> broadcastTransaction(const protocol::Transaction&) override {
    return fail("unused");
  }
  void close() override {
    if (onClose) onClose();
    closed = true;
  }
};

// A node selection whose answers the test sets; records the lists it was given.
template <class Choice, class Client>
struct FakeSelector {
  // Guards calls, since the monitor thread selects while a test may be counting.
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::optional<std::string> error;
  std::function<std::shared_ptr<Client>()> makeClient;
  // Takes the height type of the choice itself, so the braces in the return below narrow nothing
  // and Ethereum heights stay unsigned.
  decltype(Choice::height) height{};
  std::string address;  // of the chosen node
  std::function<void()> onSelect;

  Result<Choice> operator()(const std::vector<std::string>& addrs) {
    // Runs before the lock is taken, so a hook may itself call count().
    if (onSelect) onSelect();
    std::lock_guard lock(mu);
    // Recorded before the error is looked at, so failed selections are counted too.
    calls.push_back(addrs);
    if (error) return fail(*error);
    return Choice{makeClient(), height, address};
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

using EthSel = FakeSelector<eth::EthNodeChoice, eth::EthClient>;
using TronSel = FakeSelector<tron::TronNodeChoice, tron::TronClient>;

const std::vector<std::string> kEthAddrs = {"http://a:8545", "ws://b:8546"};
const std::vector<std::string> kTronAddrs = {"t1:50051", "t2:50051"};

// Two nodes in use, at heights 100 and 500, and two replacements at 90 and 400. The replacement
// heights differ from the recorded ones, so a returned number alone shows whether a client was
// kept or swapped.
struct Harness {
  std::shared_ptr<FakeEth> eth = std::make_shared<FakeEth>(100);
  std::shared_ptr<FakeTron> tron = std::make_shared<FakeTron>(500);
  std::shared_ptr<EthSel> ethSel = std::make_shared<EthSel>();
  std::shared_ptr<TronSel> tronSel = std::make_shared<TronSel>();
  std::shared_ptr<FakeEth> nextEth = std::make_shared<FakeEth>(90);
  std::shared_ptr<FakeTron> nextTron = std::make_shared<FakeTron>(400);

  Harness() {
    // Captures this and reads nextEth at the time of the call. The harness must therefore stay in
    // place and outlive the node sets that select through it.
    ethSel->makeClient = [this] { return nextEth; };
    ethSel->height = 90;
    tronSel->makeClient = [this] { return nextTron; };
    tronSel->height = 400;
  }
  // The default period of an hour keeps the monitor out of tests that run the checks by hand.
  NodeOptions options(std::chrono::milliseconds period = 1h) {
    NodeOptions o;
    o.period = period;
    // The selectors hold a mutex and cannot be copied into a std::function, so the lambdas share
    // ownership of them instead.
    auto es = ethSel;
    auto ts = tronSel;
    o.selectEth = [es](const std::vector<std::string>& a) { return (*es)(a); };
    o.selectTron = [ts](const std::vector<std::string>& a) { return (*ts)(a); };
    return o;
  }
  // Skips the opening selection and hands over the current clients directly, so the selector
  // counts start at zero.
  std::unique_ptr<NodeSet> node(std::chrono::milliseconds period = 1h) {
    return std::make_unique<NodeSet>(kEthAddrs, eth::EthNodeChoice{eth, 100}, kTronAddrs,
                                     tron::TronNodeChoice{tron, 500}, options(period));
  }
};

TEST(OpenNodeSet, ChoosesBothNodesAndRecordsTheirHeights) {
  Harness h;
  // The selection now yields the client the test holds, so the pointers can be compared below.
  h.ethSel->makeClient = [&] { return h.eth; };
  h.ethSel->height = 100;
  h.tronSel->makeClient = [&] { return h.tron; };
  h.tronSel->height = 500;
  auto node = openNodeSet(kEthAddrs, kTronAddrs, h.options());
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ((*node)->currentEthClient(), h.eth);
  EXPECT_EQ((*node)->currentTronClient(), h.tron);
  EXPECT_EQ((*node)->ethBlockNumberRecorded(), 100u);
  EXPECT_EQ((*node)->tronBlockNumberRecorded(), 500);
  ASSERT_EQ(h.ethSel->calls.size(), 1u);
  EXPECT_EQ(h.ethSel->calls[0], kEthAddrs);
  ASSERT_EQ(h.tronSel->calls.size(), 1u);
  EXPECT_EQ(h.tronSel->calls[0], kTronAddrs);
}

TEST(OpenNodeSet, EthSelectionErrorIsReturnedUnchangedBeforeTronIsTried) {
  Harness h;
  h.ethSel->error = "no active eth node";
  auto node = openNodeSet(kEthAddrs, kTronAddrs, h.options());
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message(), "no active eth node");
  // Fixes the order: Ethereum is selected first, and its failure ends the opening with no client
  // left over from the other chain.
  EXPECT_EQ(h.tronSel->count(), 0u);
}

TEST(OpenNodeSet, TronSelectionErrorIsReturnedUnchangedAndTheEthClientIsDropped) {
  Harness h;
  h.ethSel->makeClient = [&] { return h.eth; };
  h.tronSel->error = "no active tron node";
  auto node = openNodeSet(kEthAddrs, kTronAddrs, h.options());
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message(), "no active tron node");
  // The fake sets this flag only in close(), so merely releasing the pointer would not be enough.
  EXPECT_TRUE(h.eth->closed);
}

// One row per situation of a health check.
struct CheckCase {
  const char* name;
  bool failing;            // the current node's height query fails
  std::int64_t answered;   // the height it answers otherwise
  bool noNum;              // TRON only: node info without a height
  bool selectionFails;     // no replacement can be chosen
  bool replaced;           // expected: the client is swapped
  std::int64_t returned;   // expected return value
  std::size_t errorLines;  // expected error entries
};
// A failing case reads by its name, not as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Recorded heights: eth 100, tron 500. Replacements: eth 90, tron 400.
const CheckCase kEthCases[] = {
    {"steady", false, 100, false, false, false, 100, 0},
    {"higher_keeps_recorded", false, 150, false, false, false, 100, 0},
    {"lower_replaced", false, 99, false, false, true, 90, 0},
    {"failure_replaced", true, 0, false, false, true, 90, 0},
    {"failure_no_replacement", true, 0, false, true, false, 0, 1},
    {"lower_no_replacement", false, 1, false, true, false, 0, 1},
};

// A height just one below the recorded 500 already causes a replacement, and so does node info
// without a height. In the last row the check returns 0, although the old client and its recorded
// height stay.
const CheckCase kTronCases[] = {
    {"steady", false, 500, false, false, false, 500, 0},
    {"higher_keeps_recorded", false, 900, false, false, false, 500, 0},
    {"lower_replaced", false, 499, false, false, true, 400, 0},
    {"failure_replaced", true, 0, false, false, true, 400, 0},
    {"no_height_replaced", false, 0, true, false, true, 400, 0},
    {"failure_no_replacement", true, 0, false, true, false, 0, 1},
};

// Separate fixture types, because a parameter table is bound to a fixture and the two chains start
// from different recorded heights.
class EthCheck : public ::testing::TestWithParam<CheckCase> {};
class TronCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(EthCheck, KeepEthClientConnect) {
  const CheckCase& c = GetParam();
  Harness h;
  h.eth->failing = c.failing;
  // The table is signed so that both chains can share it; the Ethereum values in it are all
  // non-negative.
  h.eth->height = static_cast<std::uint64_t>(c.answered);
  if (c.selectionFails) h.ethSel->error = "no active eth node";
  auto node = h.node();
  // The lock is never held across a height query, a selection or a close: each of them
  // reads the node set again (a held lock would deadlock here).
  h.eth->onBlockNumber = [&] { (void)node->currentEthClient(); };
  h.ethSel->onSelect = [&] { (void)node->currentEthClient(); };
  std::shared_ptr<eth::EthClient> seenAtClose;
  // Set after the node set exists, because the hook reads it. If the old client were closed before
  // the swap, this would catch the old client still being handed out.
  h.eth->onClose = [&] { seenAtClose = node->currentEthClient(); };

  log::Capture capture;
  // The result is the recorded height and not the fresh one: an answer of 150 still returns 100.
  // When no replacement is found the result is 0.
  EXPECT_EQ(node->keepEthClientConnect(), static_cast<std::uint64_t>(c.returned));
  EXPECT_EQ(node->currentEthClient(),
            c.replaced ? std::shared_ptr<eth::EthClient>(h.nextEth) : h.eth);
  // Only a swap changes the recorded height. After a failed selection it remains 100, so the next
  // check still compares with 100 and not with the returned 0.
  EXPECT_EQ(node->ethBlockNumberRecorded(), c.replaced ? 90u : 100u);
  EXPECT_EQ(h.eth->closed.load(), c.replaced);
  if (c.replaced) {
    EXPECT_EQ(seenAtClose, h.nextEth) << "closed before the swap";
  }
  // An answer of 99 or a failure must lead to a selection, 100 or 150 must not. The rows without a
  // replacement select as well and get the error back.
  const bool selects = c.failing || c.answered < 100;
  if (selects) {
    ASSERT_EQ(h.ethSel->count(), 1u);
    EXPECT_EQ(h.ethSel->calls[0], kEthAddrs);
  } else {
    EXPECT_EQ(h.ethSel->count(), 0u);
  }
  auto errors = capture.withMessage("keepEthClientConnect: getBestEthNode");
  ASSERT_EQ(errors.size(), c.errorLines);
  if (c.errorLines) {
    EXPECT_EQ(errors[0].level, "ERROR");
    EXPECT_EQ(errors[0].logger, "server");
    EXPECT_EQ(errors[0].fields.dump(), R"({"err":"no active eth node"})");
  }
}

// Follows the same steps as the Ethereum check, with one more way to fail: a reply that holds no
// height.
TEST_P(TronCheck, KeepTronClientConnect) {
  const CheckCase& c = GetParam();
  Harness h;
  h.tron->failing = c.failing;
  h.tron->noNum = c.noNum;
  h.tron->height = c.answered;
  if (c.selectionFails) h.tronSel->error = "no active tron node";
  auto node = h.node();
  h.tron->onNodeInfo = [&] { (void)node->currentTronClient(); };
  h.tronSel->onSelect = [&] { (void)node->currentTronClient(); };
  std::shared_ptr<tron::TronClient> seenAtClose;
  h.tron->onClose = [&] { seenAtClose = node->currentTronClient(); };

  log::Capture capture;
  EXPECT_EQ(node->keepTronClientConnect(), c.returned);
  EXPECT_EQ(node->currentTronClient(),
            c.replaced ? std::shared_ptr<tron::TronClient>(h.nextTron) : h.tron);
  EXPECT_EQ(node->tronBlockNumberRecorded(), c.replaced ? 400 : 500);
  EXPECT_EQ(h.tron->closed.load(), c.replaced);
  if (c.replaced) {
    // The replacement was already in place when the old client's close began, so a reader arriving
    // then gets the open one.
    EXPECT_EQ(seenAtClose, h.nextTron) << "closed before the swap";
  }
  auto errors = capture.withMessage("keepTronClientConnect: getBestTronNode");
  ASSERT_EQ(errors.size(), c.errorLines);
  if (c.errorLines) {
    EXPECT_EQ(errors[0].level, "ERROR");
    EXPECT_EQ(errors[0].logger, "server");
    EXPECT_EQ(errors[0].fields.dump(), R"({"err":"no active tron node"})");
  }
}

// GoogleTest puts this text into the test name, so case names may hold only letters, digits and
// underscores.
std::string caseName(const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, EthCheck, ::testing::ValuesIn(kEthCases), caseName);
INSTANTIATE_TEST_SUITE_P(Cases, TronCheck, ::testing::ValuesIn(kTronCases), caseName);

// With a single node the selection can only return that node. The lower height must then be
// recorded: 80 against 100 causes one replacement, after which 80 against 80 is steady. Keeping
// 100 would reconnect on each check.
TEST(KeepClientConnect, OnlyNodeIsChosenAgainWithItsLowerHeight) {
  Harness h;
  h.eth->height = 80;  // went back below the recorded 100
  h.ethSel->height = 80;
  auto node = h.node();
  EXPECT_EQ(node->keepEthClientConnect(), 80u);
  EXPECT_EQ(node->ethBlockNumberRecorded(), 80u);
  EXPECT_EQ(node->currentEthClient(), h.nextEth);
  // Steady at the new height from now on: never replaced again.
  h.nextEth->height = 80;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(node->keepEthClientConnect(), 80u);
  EXPECT_EQ(h.ethSel->count(), 1u);
  EXPECT_FALSE(h.nextEth->closed);
}

// Heights are compared as unsigned numbers. With 2^63 - 1 recorded, an answer of 2^63 is higher
// and keeps the client; in the opposite order it is lower and replaces it. An answer of 0 is a
// real height here, below the recorded maximum.
TEST(KeepClientConnect, EthHeightsCompareUnsignedAcrossTheSignBit) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  struct Row {
    std::uint64_t recorded;
    std::uint64_t answered;
    bool replaced;
  } rows[] = {
      {kHalf - 1, kHalf, false},  // read as signed, the answer would be negative
      {kHalf, kHalf - 1, true},   // read as signed, the recorded height would be negative
      {kTop, kTop, false},
      {kTop, 0, true},
  };
  for (const auto& r : rows) {
    Harness h;
    h.eth->height = r.answered;
    // Built directly, because the harness helper fixes the recorded height at 100.
    NodeSet node(kEthAddrs, eth::EthNodeChoice{h.eth, r.recorded}, kTronAddrs,
                 tron::TronNodeChoice{h.tron, 500}, h.options());
    EXPECT_EQ(node.keepEthClientConnect(), r.replaced ? 90u : r.recorded) << r.recorded;
    EXPECT_EQ(h.ethSel->count(), r.replaced ? 1u : 0u) << r.recorded << " " << r.answered;
  }
}

TEST(KeepClientConnect, ReplacedClientStaysUsableByItsHolderUntilReleased) {
  Harness h;
  h.eth->failing = true;
  auto node = h.node();
  std::shared_ptr<eth::EthClient> held = node->currentEthClient();
  std::weak_ptr<eth::EthClient> watch = held;
  // Drops the harness's own reference, leaving the node set and held as the owners.
  h.eth.reset();
  EXPECT_EQ(node->keepEthClientConnect(), 90u);
  // The swap released the node set's reference, so held alone keeps the object alive. The call
  // below gets an ordinary error from a closed client instead of touching freed memory.
  ASSERT_FALSE(watch.expired());
  auto r = held->blockNumber(Context::withTimeout(Context::background(), 1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "client is closed");
  held.reset();
  // Expires only if the node set kept no hidden reference to the client it replaced.
  EXPECT_TRUE(watch.expired());
}

// Waits (boundedly) until the monitor has logged at least `n` passes.
bool waitForPasses(const log::Capture& capture, std::size_t n) {
  // At least 20 seconds of waiting in steps of 1 ms, so a monitor that stops logging fails the
  // test instead of hanging it.
  for (int i = 0; i < 20000; ++i) {
    if (capture.withMessage("node monitor").size() >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Monitor, FirstPassComesOnePeriodAfterStartNotAtOnce) {
  Harness h;
  log::Capture capture;
  auto node = h.node(1h);
  node->startMonitor();
  // Comes while the first pass is still about an hour away, so stop has to interrupt the wait
  // rather than sit it out.
  node->stop();
  EXPECT_EQ(h.eth->heightCalls.load(), 0);
  EXPECT_TRUE(capture.withMessage("node monitor").empty());
}

TEST(Monitor, LogsBothHeightsEveryPassAndKeepsSteadyNodes) {
  Harness h;
  log::Capture capture;
  auto node = h.node(2ms);
  node->startMonitor();
  ASSERT_TRUE(waitForPasses(capture, 5));
  node->stop();
  // Read again after stop, since further passes may have been logged since the wait ended.
  auto passes = capture.withMessage("node monitor");
  ASSERT_GE(passes.size(), 5u);
  for (const auto& e : passes) {
    EXPECT_EQ(e.level, "INFO");
    EXPECT_EQ(e.logger, "server");
    EXPECT_EQ(e.fields.dump(), R"({"ethBlockNumber":100,"tronBlockNumber":500})");
  }
  EXPECT_EQ(h.ethSel->count(), 0u);
  EXPECT_EQ(h.tronSel->count(), 0u);
  EXPECT_EQ(node->currentEthClient(), h.eth);
  EXPECT_EQ(node->currentTronClient(), h.tron);
}

TEST(Monitor, AllTronNodesDownLogsOneErrorPerPassAndZeroHeight) {
  Harness h;
  h.tron->failing = true;
  h.tronSel->error = "no active tron node";
  log::Capture capture;
  auto node = h.node(2ms);
  node->startMonitor();
  ASSERT_TRUE(waitForPasses(capture, 4));
  node->stop();
  auto passes = capture.withMessage("node monitor");
  auto errors = capture.withMessage("keepTronClientConnect: getBestTronNode");
  // Compared after stop, so a pass that has logged its error but not yet its heights cannot upset
  // the count.
  EXPECT_EQ(errors.size(), passes.size());
  for (const auto& e : passes) {
    // The line carries what the check returned, 0, and not the recorded height of 500.
    EXPECT_EQ(e.fields.dump(), R"({"ethBlockNumber":100,"tronBlockNumber":0})");
  }
  // The old client stays in use.
  EXPECT_EQ(node->currentTronClient(), h.tron);
  EXPECT_FALSE(h.tron->closed);
}

TEST(MonitorTick, HoldsOneMissedTickAndDropsTheRest) {
  using Clock = std::chrono::steady_clock;
  // The starting point is arbitrary, as only differences from it are compared.
  const Clock::time_point t0{};
  const auto p = 1000ms;
  struct Case {
    const char* what;
    Clock::duration passEnded;  // after the tick the pass began at
    Clock::duration next;       // the next tick, from that same tick
  };
  // The expected tick is the latest one due by the end of the pass, but at least one period on. A
  // pass of 2300 ms gives 2000 ms, which is already past, so the next pass starts at once. A pass
  // of 999 ms has reached no tick and gives 1000 ms.
  const Case cases[] = {
      {"a quick pass waits for the next tick", 10ms, p},
      {"a pass ending just before the next tick waits for it", p - 1ms, p},
      {"a pass ending on the next tick holds it", p, p},
      {"an overrun by a fraction holds the one missed tick", p + 300ms, p},
      {"of two missed ticks the later is held", 2 * p + 300ms, 2 * p},
      {"of three missed ticks the latest is held", 3 * p + 999ms, 3 * p},
      {"a pass ending on a tick holds that tick", 4 * p, 4 * p},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextMonitorTick(t0, t0 + c.passEnded, p) - t0, c.next) << c.what;
  }
}

TEST(Monitor, SlowPassIsFollowedByOneHeldTickThenThePeriod) {
  Harness h;
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  std::atomic<int> pass{0};
  // The slow pass sleeps 250 * 31 / 10 = 775 ms. Multiplying first matters, because 31 / 10 alone
  // would be 3 in whole numbers.
  const auto period = 250ms;
  h.eth->onBlockNumber = [&] {
    {
      // Held only for the append and released before the sleep, so the list is not locked for the
      // length of the slow pass.
      std::lock_guard lock(mu);
      starts.push_back(Clock::now());
    }
    // The first pass, due one period after the start, runs 3.1 periods: the ticks at 2, 3
    // and 4 periods fall due during it, and it ends 0.9 of a period before the tick at 5.
    if (pass++ == 0) std::this_thread::sleep_for(period * 31 / 10);
  };
  log::Capture capture;
  auto node = h.node(period);
  // Taken before the monitor starts, so the real ticks can only fall later than those computed
  // from it. The lower bound on the third pass relies on this.
  const auto started = Clock::now();
  node->startMonitor();
  // Three logged passes guarantee three recorded starts, because a start is stored during the pass
  // and the line is logged after it.
  ASSERT_TRUE(waitForPasses(capture, 3));
  node->stop();
  std::lock_guard lock(mu);
  ASSERT_GE(starts.size(), 3u);
  // One missed tick was held: the second pass follows the slow one (at 4.1 periods), before
  // the tick at 5 periods. Dropping every missed tick would start it at 5 or later.
  EXPECT_LT(starts[1] - started, period * 5);
  // The others were dropped: the third pass waits for the tick at 5 periods instead of
  // following at once (a catch-up would start it at about 4.1). No tick is ever early, so
  // this bound holds however loaded the machine is.
  EXPECT_GE(starts[2] - started, period * 5);
}

TEST(Monitor, SwapsDuringConcurrentUseNeverBreakReaders) {
  Harness h;
  // Every pass finds the node failing and replaces it with a fresh failing client.
  h.eth->failing = true;
  // A new client each time: handing the same one out again would return a client that the previous
  // swap is about to close.
  h.ethSel->makeClient = [] {
    auto c = std::make_shared<FakeEth>(90);
    c->failing = true;
    return c;
  };
  log::Capture capture;
  auto node = h.node(1ms);
  node->startMonitor();
  std::atomic<bool> done{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        // The local copy shares ownership, so the client outlives the call even if the monitor
        // swaps and closes it meanwhile.
        auto c = node->currentEthClient();
        ASSERT_NE(c, nullptr);
        auto r = c->blockNumber(Context::withTimeout(Context::background(), 1s));
        // An error either way, from a failing client or from one already closed. The test is about
        // the call being valid at all.
        EXPECT_FALSE(r);
        ++calls;
      }
    });
  }
  // Does not abort the test on failure: returning with the reader threads still joinable would end
  // the whole process.
  EXPECT_TRUE(waitForPasses(capture, 20));
  done = true;
  for (auto& t : readers) t.join();
  node->stop();
  // The node fails on each pass, so 20 logged passes mean at least 20 selections.
  EXPECT_GE(h.ethSel->count(), 20u);
  EXPECT_GT(calls.load(), 0);
}

// The node set tells its metrics which node each chain uses (masked), at what height,
// when the monitor switched nodes and when a selection found none; readiness follows
// whether the last check found a usable node.
TEST(NodeView, ReportsNodesInUseSwitchesAndLostSelections) {
  Harness h;
  testsupport::RecordingMetrics metrics;
  NodeOptions options = h.options();
  // A plain pointer without ownership, so metrics is declared before the node set and destroyed
  // after it.
  options.metrics = &metrics;
  NodeSet node(kEthAddrs, eth::EthNodeChoice{h.eth, 100, "http://corvane:s3cret@a:8545/key"},
               kTronAddrs, tron::TronNodeChoice{h.tron, 500, "t1:50051"}, options);
  const std::string ethShown = eth::redactedUrl("http://corvane:s3cret@a:8545/key");
  // The expected text comes from the same masking function, so this check makes sure that it
  // really removed the password before the text is used for comparison.
  ASSERT_EQ(ethShown.find("s3cret"), std::string::npos) << ethShown;
  // The constructor already reports both nodes, Ethereum first, before a check has run.
  EXPECT_EQ(metrics.events(),
            (std::vector<std::string>{"node eth " + ethShown + " 100", "node tron t1:50051 500"}));
  EXPECT_EQ(node.ethNode(), ethShown);
  EXPECT_TRUE(node.ethReady());
  EXPECT_TRUE(node.tronReady());

  // The steps run in order on one node set, and each starts from the state the previous one left.
  // change prepares the fakes, check looks at anything beyond the events and readiness.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::function<void()> check;
    std::vector<std::string> events;
    bool ethReady;
    bool tronReady;
  } steps[] = {
      {"steady nodes show their fresh heights",
       [&] {
         // 120 is above the recorded 100, so the client is kept. The metrics get the fresh 120,
         // while the check itself goes on returning the recorded height.
         h.eth->height = 120;
         h.tron->height = 510;
       },
       [] {},
       {"node eth " + ethShown + " 120", "node tron t1:50051 510"},
       true,
       true},
      {"no eth node answers",
       [&] {
         // With no usable node the event carries an empty address and height 0, which is why two
         // spaces stand before the 0 in the expected text.
         h.eth->failing = true;
         h.ethSel->error = "no active eth node";
       },
       [] {},
       {"selection failed eth", "node eth  0", "node tron t1:50051 510"},
       false,
       true},
      {"the eth node is back",
       [&] {
         // The old client was kept through the failed selection, so it recovers by itself at 120
         // and no switch is reported.
         h.eth->failing = false;
         h.ethSel->error.reset();
       },
       [] {},
       {"node eth " + ethShown + " 120", "node tron t1:50051 510"},
       true,
       true},
      {"the tron node is replaced",
       [&] {
         // The selection succeeds here, so TRON stays ready throughout. The switch is reported
         // before the new node and its height of 400.
         h.tron->failing = true;
         h.tronSel->address = "t2:50051";
       },
       [&] { EXPECT_EQ(node.tronNode(), "t2:50051"); },
       {"node eth " + ethShown + " 120", "switched tron", "node tron t2:50051 400"},
       true,
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Cleared after the change and before the two checks, so the list holds only what this step's
    // checks report. Ethereum is checked first, which fixes the order of the events.
    metrics.clear();
    (void)node.keepEthClientConnect();
    (void)node.keepTronClientConnect();
    EXPECT_EQ(metrics.events(), step.events);
    EXPECT_EQ(static_cast<bool>(node.ethReady()), step.ethReady);
    EXPECT_EQ(static_cast<bool>(node.tronReady()), step.tronReady);
    // The error is read only when readiness failed, as a ready status has none to give.
    if (!step.ethReady) {
      // The reason is shown on the admin listener: no address in it.
      EXPECT_EQ(node.ethReady().error().message().find("a:8545"), std::string::npos);
    }
    step.check();
  }
}

// The harness leaves the address out of both choices, and the names must then read "unknown"
// rather than be empty. Readiness holds from construction, before a check has been made.
TEST(NodeView, WithoutMetricsAChoiceWithoutAddressStillNamesANode) {
  Harness h;
  auto node = h.node();
  EXPECT_EQ(node->ethNode(), "unknown");
  EXPECT_EQ(node->tronNode(), "unknown");
  EXPECT_TRUE(node->ethReady());
}

}  // namespace
}  // namespace corvane::transfer
