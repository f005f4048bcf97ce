// The Ethereum JSON-RPC client against an in-process node, over each of the three
// transports: request shapes and ids, reading of results, every failure text, deadline
// and cancellation, overlapping calls.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "chain/eth/client.h"
#include "header_json.h"
#include "support/fake_eth_node.h"
#include "support/wait.h"

namespace corvane::eth {
namespace {

using testsupport::FakeEthNode;
using testsupport::timeout;
using Json = FakeEthNode::Json;

Address addr(std::uint8_t fill) {
  Address a{};
  a.fill(fill);
  return a;
}

// The shared header, with an upper-case hash digit and a key the client does not read,
// both of which it must take.
Json validHeader() {
  Json h = testing::headerJson();
  h["sha3Uncles"] = "0x" + std::string(64, 'B');
  h["miner"] = "0x" + std::string(40, '0');
  return h;
}

class RpcTest : public ::testing::TestWithParam<FakeEthNode::Kind> {
 protected:
  void SetUp() override {
    node_ = std::make_unique<FakeEthNode>(GetParam());
    auto c = dialEthClient(node_->address());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }
  void TearDown() override {
    if (client_) client_->close();
  }
  std::unique_ptr<FakeEthNode> node_;
  std::shared_ptr<EthClient> client_;
};

TEST_P(RpcTest, RequestsAreCompactWithIdsFromOne) {
  node_->setHeight(0x1b4);
  node_->setResult("eth_getBlockByNumber", validHeader());
  node_->setResult("eth_maxPriorityFeePerGas", "0x77359400");
  node_->setResult("eth_estimateGas", "0x5208");
  node_->setResult("eth_getTransactionCount", "0x7");
  node_->setResult("eth_sendRawTransaction", "0x" + std::string(64, '1'));
  auto ctx = timeout();

  auto h = client_->blockNumber(ctx);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(*h, 0x1b4u);
  auto header = client_->latestHeader(ctx);
  ASSERT_TRUE(header.has_value()) << header.error().message();
  EXPECT_EQ(header->baseFeePerGas, BigInt(10000000000));
  auto tip = client_->maxPriorityFeePerGas(ctx);
  ASSERT_TRUE(tip.has_value());
  EXPECT_EQ(*tip, BigInt(2000000000));

  CallMsg token;
  token.from = addr(0xAB);
  token.to = addr(0xCD);
  token.value = 0;
  token.data = {0xa9, 0x05, 0x9c, 0xbb};
  auto gas = client_->estimateGas(ctx, token);
  ASSERT_TRUE(gas.has_value());
  EXPECT_EQ(*gas, 21000u);
  CallMsg plain;
  plain.from = addr(0x01);
  plain.value = BigInt("1000000000000000000");
  ASSERT_TRUE(client_->estimateGas(ctx, plain).has_value());

  auto nonce = client_->pendingNonce(ctx, addr(0xEF));
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(*nonce, 7u);
  ASSERT_TRUE(client_->sendRawTransaction(ctx, {0x02, 0xf8, 0x0A}).has_value());

  std::vector<std::string> want = {
      R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber"})",
      R"({"jsonrpc":"2.0","id":2,"method":"eth_getBlockByNumber","params":["latest",false]})",
      R"({"jsonrpc":"2.0","id":3,"method":"eth_maxPriorityFeePerGas"})",
      R"({"jsonrpc":"2.0","id":4,"method":"eth_estimateGas","params":[{"data":"0xa9059cbb","from":"0xabababababababababababababababababababab","to":"0xcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd","value":"0x0"}]})",
      R"({"jsonrpc":"2.0","id":5,"method":"eth_estimateGas","params":[{"from":"0x0101010101010101010101010101010101010101","value":"0xde0b6b3a7640000"}]})",
      R"({"jsonrpc":"2.0","id":6,"method":"eth_getTransactionCount","params":["0xefefefefefefefefefefefefefefefefefefefef","pending"]})",
      R"({"jsonrpc":"2.0","id":7,"method":"eth_sendRawTransaction","params":["0x02f80a"]})",
  };
  EXPECT_EQ(node_->requests(), want);
}

TEST_P(RpcTest, HeaderWithoutBaseFee) {
  Json h = validHeader();
  h.erase("baseFeePerGas");
  node_->setResult("eth_getBlockByNumber", h);
  auto r = client_->latestHeader(timeout());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->baseFeePerGas.has_value());
}

TEST_P(RpcTest, HeaderFailures) {
  struct Case {
    std::string name;
    Json result;
    std::string want;  // the whole text, or a prefix when it ends with '*'
  };
  std::vector<Case> cases = {{"null", nullptr, "not found"},
                             {"not an object", "0x1", "invalid result of eth_getBlockByNumber*"}};
  for (const char* key :
       {"parentHash", "sha3Uncles", "stateRoot", "transactionsRoot", "receiptsRoot", "logsBloom",
        "difficulty", "number", "gasLimit", "gasUsed", "timestamp", "extraData"}) {
    Json h = validHeader();
    h.erase(key);
    cases.push_back({std::string("missing ") + key, h,
                     std::string("missing required field '") + key + "' for Header"});
    Json n = validHeader();
    n[key] = nullptr;
    cases.push_back({std::string("null ") + key, n,
                     std::string("missing required field '") + key + "' for Header"});
  }
  auto bad = [](const char* key, Json v) {
    Json h = validHeader();
    h[key] = std::move(v);
    return h;
  };
  cases.push_back({"short hash", bad("stateRoot", "0x" + std::string(62, 'a')),
                   "invalid result of eth_getBlockByNumber: field 'stateRoot'*"});
  cases.push_back({"short bloom", bad("logsBloom", "0x00"),
                   "invalid result of eth_getBlockByNumber: field 'logsBloom'*"});
  cases.push_back({"leading zero", bad("number", "0x01"),
                   "invalid result of eth_getBlockByNumber: field 'number'*"});
  cases.push_back({"gas over 64 bits", bad("gasLimit", "0x10000000000000000"),
                   "invalid result of eth_getBlockByNumber: field 'gasLimit'*"});
  cases.push_back({"odd extra", bad("extraData", "0x0"),
                   "invalid result of eth_getBlockByNumber: field 'extraData'*"});
  cases.push_back({"numeric base fee", bad("baseFeePerGas", 7),
                   "invalid result of eth_getBlockByNumber: field 'baseFeePerGas'*"});
  for (const auto& c : cases) {
    node_->setResult("eth_getBlockByNumber", c.result);
    auto r = client_->latestHeader(timeout());
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.want.back() == '*') {
      EXPECT_EQ(r.error().message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u)
          << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST_P(RpcTest, ResponseFailures) {
  struct Case {
    const char* name;
    std::function<std::string(const Json&)> answer;
    std::string want;
  } cases[] = {
      {"error message",
       [](const Json& r) { return FakeEthNode::errorReply(r, -32000, "header not found"); },
       "header not found"},
      {"error without message",
       [](const Json& r) { return FakeEthNode::errorReply(r, -32601, ""); },
       "json-rpc error -32601"},
      {"no result",
       [](const Json& r) {
         return Json{{"jsonrpc", "2.0"}, {"id", r["id"]}}.dump();
       },
       "JSON-RPC response has no result"},
      {"leading zero", [](const Json& r) { return FakeEthNode::reply(r, "0x0a"); },
       "invalid result of eth_blockNumber: hex number with leading zero digits"},
      {"no prefix", [](const Json& r) { return FakeEthNode::reply(r, "10"); },
       "invalid result of eth_blockNumber: hex string without 0x prefix"},
      {"number", [](const Json& r) { return FakeEthNode::reply(r, 10); },
       "invalid result of eth_blockNumber: value is not a hex string"},
      {"null", [](const Json& r) { return FakeEthNode::reply(r, nullptr); },
       "invalid result of eth_blockNumber: value is not a hex string"},
      {"over 64 bits", [](const Json& r) { return FakeEthNode::reply(r, "0x1ffffffffffffffff"); },
       "invalid result of eth_blockNumber: hex number > 64 bits"},
  };
  for (const auto& c : cases) {
    node_->setHandler([&](const Json& r) { return std::optional<std::string>(c.answer(r)); });
    auto r = client_->blockNumber(timeout());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST_P(RpcTest, SendRawTransactionPassesTheNodeMessage) {
  node_->setHandler([](const Json& r) {
    return std::optional<std::string>(FakeEthNode::errorReply(r, -32000, "nonce too low"));
  });
  auto st = client_->sendRawTransaction(timeout(), {0x02});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "nonce too low");
}

TEST_P(RpcTest, DeadlineStopsAWaitingCall) {
  node_->setHandler([](const Json&) { return std::optional<std::string>(); });
  // 1 ms: less than a whole millisecond is left by the time the call looks at it.
  for (int ms : {200, 1}) {
    auto r = client_->blockNumber(timeout(ms));
    ASSERT_FALSE(r.has_value()) << ms;
    EXPECT_EQ(r.error().message(), "context deadline exceeded") << ms;
  }
}

TEST_P(RpcTest, CancellationStopsAWaitingCall) {
  node_->setHandler([](const Json&) { return std::optional<std::string>(); });
  Context ctx = Context::background();
  std::thread canceller([&] {
    while (node_->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.cancel();
  });
  auto r = client_->blockNumber(ctx);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST_P(RpcTest, AContextAlreadyDoneSendsNothing) {
  Context ctx = Context::background();
  ctx.cancel();
  auto r = client_->blockNumber(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(node_->requests().empty());
}

TEST_P(RpcTest, OverlappingCallsGetTheirOwnAnswers) {
  // The gas answer echoes the call's value, so every caller can check it got its own.
  node_->setHandler([](const Json& r) {
    return std::optional<std::string>(FakeEthNode::reply(r, r["params"][0]["value"]));
  });
  constexpr int kThreads = 8, kCalls = 20;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        CallMsg m;
        m.from = addr(1);
        m.value = t * 1000 + i + 1;
        auto g = client_->estimateGas(timeout(), m);
        if (!g) {
          ++failed;
        } else if (*g != static_cast<std::uint64_t>(t * 1000 + i + 1)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
  std::set<std::uint64_t> ids;
  for (const auto& text : node_->requests())
    ids.insert(Json::parse(text)["id"].get<std::uint64_t>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(kThreads * kCalls));
}

INSTANTIATE_TEST_SUITE_P(Transports, RpcTest,
                         ::testing::Values(FakeEthNode::Kind::Http, FakeEthNode::Kind::Ws,
                                           FakeEthNode::Kind::Ipc),
                         [](const auto& info) {
                           switch (info.param) {
                             case FakeEthNode::Kind::Http: return std::string("Http");
                             case FakeEthNode::Kind::Ws: return std::string("Ws");
                             case FakeEthNode::Kind::Ipc: return std::string("Ipc");
                           }
                           return std::string("x");
                         });

}  // namespace
}  // namespace corvane::eth
