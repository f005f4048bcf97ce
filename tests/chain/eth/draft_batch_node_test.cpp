// The estimation reads of a build against an in-process node over HTTP, WebSocket and
// IPC: one batch message when the client batches, four separate requests when it does
// not, and the fallback when the node answers a batch with something else.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/eth/builder.h"
#include "chain/eth/client.h"
#include "header_json.h"
#include "support/fake_eth_node.h"

namespace corvane::eth {
namespace {

using testsupport::FakeEthNode;
using NodeJson = FakeEthNode::Json;

const std::vector<std::string> kFour = {"eth_getBlockByNumber", "eth_maxPriorityFeePerGas",
                                        "eth_estimateGas", "eth_getTransactionCount"};

// The methods of one request text: one for an object, each element's for a batch.
std::vector<std::string> methodsIn(const std::string& text) {
  auto v = NodeJson::parse(text);
  std::vector<std::string> out;
  if (!v.is_array()) return {v["method"].get<std::string>()};
  for (const auto& r : v) out.push_back(r["method"].get<std::string>());
  return out;
}

bool isBatch(const std::string& text) { return !text.empty() && text.front() == '['; }

// A node answering the four reads, and a client of it.
class NodeAndClient {
 protected:
  void start(FakeEthNode::Kind kind) {
    node_ = std::make_unique<FakeEthNode>(kind);
    node_->setResult("eth_getBlockByNumber", testing::headerJson());
    node_->setResult("eth_maxPriorityFeePerGas", "0x77359400");
    node_->setResult("eth_estimateGas", "0x5208");
    node_->setResult("eth_getTransactionCount", "0x7");
  }
  ~NodeAndClient() {
    if (client_) client_->close();
  }

  void dial(bool batch) {
    auto c = dialEthClient(node_->address(), batch);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client_ = *c;
  }

  // One build's estimation: the draft must come out as the node's answers say.
  void estimateAndCheck(std::uint64_t wantNonce = 7) {
    EthTx draft;
    Address to{};
    to.fill(0xCD);
    draft.to = to;
    draft.value = 1;
    Address from{};
    from.fill(0xAB);
    auto st = estimateGas(*client_, from, draft);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(draft.nonce, wantNonce);
    EXPECT_EQ(draft.gas, 21000u);
    EXPECT_EQ(draft.maxPriorityFeePerGas, BigInt(2000000000));
    EXPECT_EQ(draft.maxFeePerGas, BigInt(22000000000));
  }

  // After the first request, only single calls: the four reads, `transfers` times.
  void expectFallback(int transfers) {
    auto sent = node_->requests();
    ASSERT_EQ(sent.size(), 1u + 4u * static_cast<std::size_t>(transfers));
    EXPECT_TRUE(isBatch(sent[0])) << sent[0];
    std::vector<std::string> singles;
    std::vector<std::string> want;
    for (std::size_t i = 1; i < sent.size(); ++i) {
      EXPECT_FALSE(isBatch(sent[i])) << sent[i];
      singles.push_back(methodsIn(sent[i]).at(0));
    }
    for (int i = 0; i < transfers; ++i) want.insert(want.end(), kFour.begin(), kFour.end());
    EXPECT_EQ(singles, want);
  }

  std::unique_ptr<FakeEthNode> node_;
  std::shared_ptr<EthClient> client_;
};

std::string kindName(FakeEthNode::Kind kind) {
  return kind == FakeEthNode::Kind::Http ? "Http" : kind == FakeEthNode::Kind::Ws ? "Ws" : "Ipc";
}

class DraftReadsOverNode : public NodeAndClient,
                           public ::testing::TestWithParam<FakeEthNode::Kind> {
 protected:
  void SetUp() override { start(GetParam()); }
};

TEST_P(DraftReadsOverNode, WithoutTheKeyFourSeparateRequests) {
  dial(false);
  estimateAndCheck();
  auto sent = node_->requests();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> methods;
  for (const auto& r : sent) {
    EXPECT_FALSE(isBatch(r)) << r;
    methods.push_back(methodsIn(r).at(0));
  }
  EXPECT_EQ(methods, kFour);
}

TEST_P(DraftReadsOverNode, BatchedOneMessageAnsweredInReverse) {
  dial(true);
  estimateAndCheck();
  node_->setResult("eth_getTransactionCount", "0x8");
  estimateAndCheck(8);
  auto sent = node_->requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_TRUE(isBatch(r)) << r;
    EXPECT_EQ(methodsIn(r), kFour);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, DraftReadsOverNode,
                         ::testing::Values(FakeEthNode::Kind::Http, FakeEthNode::Kind::Ws,
                                           FakeEthNode::Kind::Ipc),
                         [](const auto& info) { return kindName(info.param); });

struct Refusal {
  const char* name;
  const char* answer;
  int httpStatus = 200;
  const char* reason = "OK";
};

class DraftReadsRefused : public NodeAndClient,
                          public ::testing::TestWithParam<std::tuple<FakeEthNode::Kind, Refusal>> {
};

// A node that answers a batch with something that is not its answer: the transfer goes
// on with single calls at once (rather than waiting out its deadline), and so does the
// next one, with no batch.
TEST_P(DraftReadsRefused, FallsBackToSingleCalls) {
  const auto& [kind, refusal] = GetParam();
  start(kind);
  node_->refuseBatches(refusal.answer, refusal.httpStatus, refusal.reason);
  dial(true);
  estimateAndCheck();
  estimateAndCheck();
  expectFallback(2);
}

const Refusal kRefusals[] = {
    {"ErrorWithoutId",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batches are not supported"}})"},
    // The first id answered in an array, the other three never.
    {"ArrayLackingIds", R"([{"jsonrpc":"2.0","id":1,"result":"0x1"}])"},
};

INSTANTIATE_TEST_SUITE_P(Transports, DraftReadsRefused,
                         ::testing::Combine(::testing::Values(FakeEthNode::Kind::Http,
                                                              FakeEthNode::Kind::Ws,
                                                              FakeEthNode::Kind::Ipc),
                                            ::testing::ValuesIn(kRefusals)),
                         [](const auto& info) {
                           return kindName(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// An HTTP error status for the batch alone (a gateway in front of the node that takes
// single objects only).
INSTANTIATE_TEST_SUITE_P(
    HttpStatus, DraftReadsRefused,
    ::testing::Combine(::testing::Values(FakeEthNode::Kind::Http),
                       ::testing::Values(Refusal{"PayloadTooLarge", "batches are not allowed", 413,
                                                 "Payload Too Large"},
                                         Refusal{"BadGateway", "", 502, "Bad Gateway"})),
    [](const auto& info) { return std::string(std::get<1>(info.param).name); });

// No node at all: the first read's error, as the calls one by one give it.
TEST(DraftReadsNoNode, ConnectionRefusedIsTheFirstReadsError) {
  std::string address;
  {
    FakeEthNode gone(FakeEthNode::Kind::Http);
    address = gone.address();
  }
  std::vector<std::string> errors;
  for (bool batch : {false, true}) {
    auto c = dialEthClient(address, batch);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EthTx draft;
    draft.to = Address{};
    auto st = estimateGas(**c, Address{}, draft);
    ASSERT_FALSE(st.has_value());
    errors.push_back(st.error().message());
  }
  EXPECT_NE(errors[0].find("post http://127.0.0.1:"), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1], errors[0]);
}

}  // namespace
}  // namespace corvane::eth
