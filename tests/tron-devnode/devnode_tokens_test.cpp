// The development TRON node with its tokens at other contracts, as on a testnet: a
// "--token usdt=CONTRACT" moves USDT there, a new symbol adds a token, and the balances
// it prints name the token by its symbol.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "chain/asset.h"
#include "chain/tron/address.h"
#include "devnode_genesis.h"
#include "support/stack.h"
#include "support/test_keys.h"

namespace corvane::tron::devnode {
namespace {

using ::testing::HasSubstr;

// Valid TRON addresses made from fixed keys; none of them is a token anywhere.
std::string addressOfKey(std::uint8_t last) {
  return addressText(testsupport::tronAddress21(testsupport::keyOf(last)));
}

// Matches on printed addresses, so a contract is looked up as it is written in a flag. One that no
// token in the list uses gives an empty text, which is how the move cases show that the old
// contract was given up.
std::string symbolAt(const std::vector<Token>& tokens, const std::string& contract) {
  for (const auto& t : tokens) {
    if (addressText(t.address) == contract) return t.symbol;
  }
  return "";
}

TEST(DevNodeTokens, FlagsMoveOrAddTokens) {
  const std::string a = addressOfKey(41), b = addressOfKey(42), c = addressOfKey(43);
  // Of each case, want is read only when ok is true and error only when it is false. MoveOneAddOne
  // shows both effects: usdc goes to a, tst is new at b, and usdt, which no flag names, stays at
  // its default.
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool ok;
    std::vector<std::pair<std::string, std::string>> want;  // contract -> symbol
    const char* error;
  } const cases[] = {
      {"None",
       {},
       true,
       {{std::string(chain::kTronUsdt), "usdt"}, {std::string(chain::kTronUsdc), "usdc"}},
       ""},
      {"MoveBoth",
       {"usdt=" + a, "usdc=" + b},
       true,
       {{a, "usdt"},
        {b, "usdc"},
        {std::string(chain::kTronUsdt), ""},
        {std::string(chain::kTronUsdc), ""}},
       ""},
      {"MoveOneAddOne",
       {"usdc=" + a, "tst=" + b},
       true,
       {{std::string(chain::kTronUsdt), "usdt"}, {a, "usdc"}, {b, "tst"}},
       ""},
      {"LastFlagWins", {"usdt=" + a, "usdt=" + c}, true, {{c, "usdt"}, {a, ""}}, ""},
      {"OneContractTwoSymbols",
       {"usdt=" + a, "usdc=" + a},
       false,
       {},
       "the contract is already usdt"},
      {"OntoAnotherDefault",
       {"usdt=" + std::string(chain::kTronUsdc)},
       false,
       {},
       "the contract is already usdc"},
      {"NotAnAddress", {"usdt=Tnope"}, false, {}, "--token: contract"},
      {"NoSymbol", {"=" + a}, false, {}, "want SYMBOL=CONTRACT"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<Token> tokens = defaultTokens();
    // With no flags the loop never assigns this, so the None case needs a default Status to count
    // as success.
    Status st;
    for (const auto& f : k.flags) {
      st = addTokenFlag(tokens, f);
      // Stopping here keeps the refusal in st; going on would let a later flag's success replace
      // it. In OneContractTwoSymbols the first flag is taken and the second is the one refused.
      if (!st) break;
    }
    // Fatal on a mismatch, so the lines below read error() only from a status that holds one.
    ASSERT_EQ(st.has_value(), k.ok) << (st ? "" : st.error().message());
    if (!k.ok) {
      EXPECT_THAT(st.error().message(), HasSubstr(k.error));
      continue;
    }
    for (const auto& [contract, symbol] : k.want) EXPECT_EQ(symbolAt(tokens, contract), symbol);
  }
}

TEST(DevNodeTokens, TheBinaryHoldsBalancesAtMovedContracts) {
  testsupport::TempDir dir;
  const std::string usdt = addressOfKey(51), usdc = addressOfKey(52);
  const std::string alice = addressOfKey(1);
  // Port 0 lets the system pick a free one, so nodes running side by side do not collide.
  std::vector<std::string> args = {testsupport::builtBinary("tools/corvane-tron-devnode"),
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--block-interval-ms",
                                   "0",
                                   "--token",
                                   "usdt=" + usdt,
                                   "--token",
                                   "usdc=" + usdc,
                                   "--token-balance",
                                   usdt + ":" + alice + "=700",
                                   "--token-balance",
                                   usdc + ":" + alice + "=800",
                                   "--print-balances"};
  auto p = testsupport::ChildProcess::start(args, dir.path() + "/node.log");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // The two amounts differ, so each line shows which contract its balance came from. Only the usdc
  // line is waited for; the usdt line is then sought in the output gathered so far, so it has to
  // be printed by then.
  auto line = (*p)->waitForOutput("balance " + alice + " 800 usdc", std::chrono::seconds(30));
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_THAT((*p)->output(), HasSubstr("balance " + alice + " 700 usdt"));
  int status = (*p)->stop();
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a node
  // ended by a signal fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A balance at the mainnet contract is refused once USDT has moved.
  args = {testsupport::builtBinary("tools/corvane-tron-devnode"),
          "--listen",
          "127.0.0.1:0",
          "--token",
          "usdt=" + usdt,
          "--token-balance",
          std::string(chain::kTronUsdt) + ":" + alice + "=1"};
  auto q = testsupport::ChildProcess::start(args, dir.path() + "/refused.log");
  ASSERT_TRUE(q.has_value()) << q.error().message();
  // waitExit rather than stop: the node has to give up by itself.
  status = (*q)->waitExit(std::chrono::seconds(30));
  EXPECT_THAT((*q)->output(), HasSubstr("ERROR: "));
  EXPECT_THAT((*q)->output(), HasSubstr("not a configured token"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
}  // namespace corvane::tron::devnode
