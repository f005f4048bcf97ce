// The pipeline's Ethereum submission step: a caller who goes away before it starts stops
// it; once it has started it runs to its own end, so that a transaction the node takes
// is never one Corvane reports as failed and leaves out of the ledger.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "chain/asset.h"
#include "chain/eth/chain.h"
#include "fake_eth_client.h"

namespace corvane::eth {
namespace {

using namespace std::chrono_literals;
using testing::FakeEthClient;

const char* kSender = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
const char* kRecipient = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

// Runs `during` while eth_sendRawTransaction is in progress, then reports whether the
// Context the node call got is done at that point.
class SlowSendClient : public FakeEthClient {
 public:
  std::function<void()> during;
  bool doneAfter = false;
  std::optional<Context::Clock::time_point> deadline;
  Status sendRawTransaction(const Context& ctx, const Bytes& signedBinary) override {
    if (during) during();
    doneAfter = ctx.done();
    deadline = ctx.deadline();
    if (doneAfter) return fail(ctx.doneText());  // as the HTTP transport ends on it
    return FakeEthClient::sendRawTransaction(ctx, signedBinary);
  }
};

struct Fixture {
  std::shared_ptr<SlowSendClient> node = std::make_shared<SlowSendClient>();
  std::shared_ptr<chain::Chain> chain =
      makeEthChain([this] { return std::shared_ptr<EthClient>(node); });
  std::unique_ptr<chain::Tx> tx;
  Fixture() {
    auto account = [](const char* text) {
      auto a = parseAddress(text);
      return chain::Account{Bytes(a->begin(), a->end()), text};
    };
    const chain::Account from = account(kSender), to = account(kRecipient);
    auto built =
        chain->build(*chain::findAsset(chain::Network::Eth, chain::Coin::Eth), from, to, BigInt(5));
    EXPECT_TRUE(built) << built.error().message();
    if (built) tx = std::move(*built);
    node->calls.clear();
  }
};

TEST(EthChainSubmit, CallerCancellingMidCallDoesNotCutItShort) {
  Fixture f;
  ASSERT_NE(f.tx, nullptr);
  const Context caller = Context::withTimeout(Context::background(), 2h);
  f.node->during = [&] { caller.cancel(); };
  auto sent = f.chain->submit(caller, *f.tx);
  EXPECT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(caller.cancelled());
  EXPECT_FALSE(f.node->doneAfter);
  EXPECT_TRUE(f.node->sent.has_value());
  // Its own limit, not the caller's two hours.
  ASSERT_TRUE(f.node->deadline.has_value());
  EXPECT_LE(*f.node->deadline, Context::Clock::now() + kEthSubmitTimeout);
  EXPECT_GT(*f.node->deadline, Context::Clock::now() + kEthSubmitTimeout - 10s);
}

TEST(EthChainSubmit, CallerDeadlinePassingMidCallDoesNotCutItShort) {
  Fixture f;
  ASSERT_NE(f.tx, nullptr);
  const Context caller = Context::withTimeout(Context::background(), 20ms);
  f.node->during = [&] {
    while (!caller.expired()) std::this_thread::sleep_for(1ms);
  };
  auto sent = f.chain->submit(caller, *f.tx);
  EXPECT_TRUE(sent) << sent.error().message();
  EXPECT_FALSE(f.node->doneAfter);
}

TEST(EthChainSubmit, CallerGoneBeforeItStartsSendsNothing) {
  struct Case {
    const char* name;
    std::function<Context()> make;
    const char* text;
  } const cases[] = {
      {"cancelled",
       [] {
         Context c = Context::withTimeout(Context::background(), 2h);
         c.cancel();
         return c;
       },
       "context canceled"},
      {"expired", [] { return Context::withTimeout(Context::background(), -1ms); },
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_NE(f.tx, nullptr);
    auto sent = f.chain->submit(c.make(), *f.tx);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.text);
    EXPECT_TRUE(f.node->calls.empty());
    EXPECT_FALSE(f.node->sent.has_value());
  }
}

TEST(EthChainSubmit, NodeErrorsReachTheCaller) {
  Fixture f;
  ASSERT_NE(f.tx, nullptr);
  f.node->sendResult = fail("nonce too low");
  auto sent = f.chain->submit(Context::background(), *f.tx);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "nonce too low");
}

}  // namespace
}  // namespace corvane::eth
