// The Ethereum client against a real node (anvil), over each of http, ws and ipc.

#include <gtest/gtest.h>

#include "chain/eth/client.h"
#include "chain/eth/jsonrpc.h"
#include "support/anvil.h"
#include "support/wait.h"

namespace corvane::eth {
namespace {

using testsupport::AnvilEnv;

// anvil's first two development accounts.
const char* kAccount0 = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
const char* kAccount1 = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

Context timeout() { return testsupport::timeout(30000); }

enum class Via { Http, Ws, Ipc };
void PrintTo(Via via, std::ostream* os) {
  *os << (via == Via::Http ? "http" : via == Via::Ws ? "ws" : "ipc");
}

std::string addressOf(const AnvilEnv& env, Via via) {
  switch (via) {
    case Via::Http: return env.http;
    case Via::Ws: return env.ws;
    case Via::Ipc: return env.ipc;
  }
  return "";
}

class AnvilClientTest : public ::testing::TestWithParam<Via> {};

TEST_P(AnvilClientTest, TheSixMethodsWork) {
  CORVANE_ANVIL_ENV(env);
  auto client = dialEthClient(addressOf(env, GetParam()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto& c = **client;
  auto ctx = timeout();

  auto height = c.blockNumber(ctx);
  ASSERT_TRUE(height.has_value()) << height.error().message();
  EXPECT_GT(*height, 0u);
  auto want = testsupport::ethBlockNumber(env.http);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(*height, *want);

  auto header = c.latestHeader(ctx);
  ASSERT_TRUE(header.has_value()) << header.error().message();
  ASSERT_TRUE(header->baseFeePerGas.has_value());
  EXPECT_GT(*header->baseFeePerGas, 0);

  auto tip = c.maxPriorityFeePerGas(ctx);
  ASSERT_TRUE(tip.has_value()) << tip.error().message();
  EXPECT_GT(*tip, 0);

  CallMsg msg;
  msg.from = parseAddress(kAccount0).value();
  msg.to = parseAddress(kAccount1).value();
  msg.value = 1;
  auto gas = c.estimateGas(ctx, msg);
  ASSERT_TRUE(gas.has_value()) << gas.error().message();
  EXPECT_EQ(*gas, 21000u);

  auto nonce = c.pendingNonce(ctx, msg.from);
  ASSERT_TRUE(nonce.has_value()) << nonce.error().message();
  auto raw =
      testsupport::anvilCall(env.http, "eth_getTransactionCount",
                             nlohmann::ordered_json::array({lowerText(msg.from), "pending"}));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*nonce, readUint64(*raw).value());

  Address fresh{};
  fresh[19] = 0x5a;
  fresh[0] = 0xc0;
  auto zero = c.pendingNonce(ctx, fresh);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, 0u);

  // A transaction the node cannot decode is refused with the node's own message.
  auto st = c.sendRawTransaction(ctx, {0x02, 0xc0});
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().message().empty());
  c.close();
}

TEST_P(AnvilClientTest, EstimateGasOfARevertingCallCarriesTheNodeMessage) {
  CORVANE_ANVIL_ENV(env);
  // PUSH1 0 PUSH1 0 REVERT: every call to this contract reverts.
  Address reverter{};
  reverter[0] = 0xee;
  reverter[19] = static_cast<std::uint8_t>(GetParam());
  ASSERT_TRUE(
      testsupport::anvilSetCode(env.http, reverter, {0x60, 0x00, 0x60, 0x00, 0xfd}).has_value());
  auto client = dialEthClient(addressOf(env, GetParam()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  CallMsg msg;
  msg.from = parseAddress(kAccount0).value();
  msg.to = reverter;
  msg.data = {0xa9, 0x05, 0x9c, 0xbb};
  auto gas = (*client)->estimateGas(timeout(), msg);
  ASSERT_FALSE(gas.has_value());
  EXPECT_NE(gas.error().message().find("revert"), std::string::npos) << gas.error().message();
  (*client)->close();
}

INSTANTIATE_TEST_SUITE_P(Transports, AnvilClientTest,
                         ::testing::Values(Via::Http, Via::Ws, Via::Ipc), [](const auto& info) {
                           switch (info.param) {
                             case Via::Http: return std::string("Http");
                             case Via::Ws: return std::string("Ws");
                             case Via::Ipc: return std::string("Ipc");
                           }
                           return std::string("x");
                         });

}  // namespace
}  // namespace corvane::eth
