// A transfer's four estimation reads sent as one JSON-RPC batch, over a scripted
// transport: every answer and error text as the calls one by one give them, the earliest
// failing read named, the fallback to single calls when a node does not take batches
// (and the client remembering it), answers in any order matched by id.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain/eth/builder.h"
#include "chain/eth/client.h"
#include "chain/eth/jsonrpc.h"
#include "header_json.h"
#include "log/log.h"

namespace corvane::eth {
namespace {

using testing::headerJson;

Json result(Json value) { return Json{{"result", std::move(value)}}; }
Json nodeError(const std::string& message) {
  return Json{{"error", {{"code", -32000}, {"message", message}}}};
}

// How the scripted node answers a batch.
enum class Shape {
  Reversed,     // every response, last request's first
  NotArray,     // one error object with a null id, as a node without batches answers
  MissingId,    // the array without the last response
  StatusError,  // an HTTP error status for the batch
  Down,         // no answer at all: the connection is refused
};

// What the scripted node answers and what it was sent; shared with the test, as the
// client owns the transport.
struct Script {
  std::map<std::string, Json> answers = {
      {"eth_getBlockByNumber", result(headerJson())},
      {"eth_maxPriorityFeePerGas", result("0x77359400")},  // 2 gwei
      {"eth_estimateGas", result("0x5208")},
      {"eth_getTransactionCount", result("0x7")},
  };
  Shape shape = Shape::Reversed;
  std::vector<std::string> singles;  // the method of each single request
  std::vector<Json> batches;         // each batch as sent
};

constexpr const char* kRefused = "post http://127.0.0.1:8545: Connection refused";

class ScriptedTransport : public JsonRpcTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  Result<Json> roundTrip(const Context&, std::uint64_t, const std::string& request) override {
    Json req = Json::parse(request);
    s_->singles.push_back(req["method"].get<std::string>());
    if (s_->shape == Shape::Down) return fail(kRefused);
    return parseResponse(responseTo(req).dump());
  }

  Result<BatchReply> batchRoundTrip(const Context&, const std::vector<std::uint64_t>& ids,
                                    const std::string& batch) override {
    Json reqs = Json::parse(batch);
    s_->batches.push_back(reqs);
    BatchReply reply;
    switch (s_->shape) {
      case Shape::Down: return fail(kRefused);
      case Shape::StatusError: reply.refused = "502 Bad Gateway"; return reply;
      default: break;
    }
    Json answer = Json::array();
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) answer.push_back(responseTo(*it));
    if (s_->shape == Shape::NotArray) {
      answer = Json{{"jsonrpc", "2.0"},
                    {"id", nullptr},
                    {"error", {{"code", -32600}, {"message", "batch requests are not supported"}}}};
    }
    if (s_->shape == Shape::MissingId) answer.erase(answer.begin());
    return batchReplyOf(answer.dump(), ids);
  }

  void close() override {}

 private:
  Json responseTo(const Json& req) const {
    Json out{{"jsonrpc", "2.0"}, {"id", req["id"]}};
    for (const auto& [k, v] : s_->answers.at(req["method"].get<std::string>()).items()) out[k] = v;
    return out;
  }
  std::shared_ptr<Script> s_;
};

constexpr const char* kNodeAddress = "http://operator:s3cret@127.0.0.1:8545/key123";

std::shared_ptr<EthClient> clientOver(std::shared_ptr<Script> s, bool batch) {
  return makeEthClient(std::make_unique<ScriptedTransport>(std::move(s)),
                       EthClientOptions{batch, kNodeAddress});
}

Address sender() {
  Address a{};
  a.fill(0xAB);
  return a;
}

// One build's estimation over `client`: the draft or the error text.
Result<EthTx> estimate(EthClient& client, std::optional<std::uint64_t> nonce = std::nullopt) {
  EthTx draft;
  Address to{};
  to.fill(0xCD);
  draft.to = to;
  draft.value = 5;
  if (auto st = estimateGas(client, sender(), draft, nonce); !st) return st.error();
  return draft;
}

std::vector<std::string> methodsOf(const Json& batch) {
  std::vector<std::string> out;
  for (const auto& r : batch) out.push_back(r["method"].get<std::string>());
  return out;
}

const std::vector<std::string> kFour = {"eth_getBlockByNumber", "eth_maxPriorityFeePerGas",
                                        "eth_estimateGas", "eth_getTransactionCount"};

struct FailureCase {
  const char* name;
  std::map<std::string, Json> answers;  // replacing the good ones
  const char* wantError;
  std::size_t singlesOneByOne;  // requests the calls one by one make before stopping
};

class BatchFailures : public ::testing::TestWithParam<FailureCase> {};

// The same error text as the calls one by one give, from one batch of all four reads.
TEST_P(BatchFailures, TheEarliestFailingReadIsTheAnswer) {
  const auto& c = GetParam();
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "one by one");
    auto script = std::make_shared<Script>();
    for (const auto& [method, answer] : c.answers) script->answers[method] = answer;
    auto client = clientOver(script, batch);
    auto got = estimate(*client);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.wantError);
    if (batch) {
      ASSERT_EQ(script->batches.size(), 1u);
      EXPECT_EQ(methodsOf(script->batches[0]), kFour);
      EXPECT_TRUE(script->singles.empty());
    } else {
      EXPECT_TRUE(script->batches.empty());
      EXPECT_EQ(script->singles,
                std::vector<std::string>(kFour.begin(), kFour.begin() + c.singlesOneByOne));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Eth, BatchFailures,
    ::testing::Values(
        FailureCase{"HeaderNodeError",
                    {{"eth_getBlockByNumber", nodeError("header not found")}},
                    "header not found",
                    1},
        FailureCase{"HeaderNull", {{"eth_getBlockByNumber", result(nullptr)}}, "not found", 1},
        FailureCase{"HeaderMissingField",
                    {{"eth_getBlockByNumber", result(Json{{"number", "0x1"}})}},
                    "missing required field 'parentHash' for Header",
                    1},
        FailureCase{"NoBaseFee",
                    {{"eth_getBlockByNumber", result(headerJson(false))}},
                    "latest block has no baseFeePerGas: the node does not support EIP-1559 fees",
                    1},
        FailureCase{"TipNodeError",
                    {{"eth_maxPriorityFeePerGas", nodeError("method not available")}},
                    "method not available",
                    2},
        FailureCase{"TipInvalid",
                    {{"eth_maxPriorityFeePerGas", result("0x")}},
                    "invalid result of eth_maxPriorityFeePerGas: empty hex number",
                    2},
        FailureCase{"GasReverted",
                    {{"eth_estimateGas", nodeError("execution reverted")}},
                    "execution reverted",
                    3},
        FailureCase{"GasNoResult",
                    {{"eth_estimateGas", Json::object()}},
                    "JSON-RPC response has no result",
                    3},
        FailureCase{"NonceInvalid",
                    {{"eth_getTransactionCount", result("0x07")}},
                    "invalid result of eth_getTransactionCount: hex number with leading zero "
                    "digits",
                    4},
        FailureCase{"NonceErrorWithoutMessage",
                    {{"eth_getTransactionCount", Json{{"error", {{"code", -32001}}}}}},
                    "json-rpc error -32001",
                    4},
        FailureCase{"NoBaseFeeBeforeTip",
                    {{"eth_getBlockByNumber", result(headerJson(false))},
                     {"eth_maxPriorityFeePerGas", nodeError("tip unknown")}},
                    "latest block has no baseFeePerGas: the node does not support EIP-1559 fees",
                    1},
        FailureCase{"TipBeforeGas",
                    {{"eth_maxPriorityFeePerGas", nodeError("tip unknown")},
                     {"eth_estimateGas", nodeError("execution reverted")}},
                    "tip unknown",
                    2},
        FailureCase{"GasBeforeNonce",
                    {{"eth_estimateGas", nodeError("execution reverted")},
                     {"eth_getTransactionCount", nodeError("nonce unknown")}},
                    "execution reverted",
                    3},
        FailureCase{"AllFourFail",
                    {{"eth_getBlockByNumber", nodeError("header not found")},
                     {"eth_maxPriorityFeePerGas", nodeError("tip unknown")},
                     {"eth_estimateGas", nodeError("execution reverted")},
                     {"eth_getTransactionCount", nodeError("nonce unknown")}},
                    "header not found",
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Batch, AnswersInReverseOrderFillTheDraftAsTheCallsOneByOne) {
  auto oneByOne = std::make_shared<Script>();
  auto batched = std::make_shared<Script>();
  auto want = estimate(*clientOver(oneByOne, false));
  auto got = estimate(*clientOver(batched, true));
  ASSERT_TRUE(want.has_value()) << want.error().message();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->nonce, 7u);
  EXPECT_EQ(got->gas, 21000u);
  EXPECT_EQ(got->maxPriorityFeePerGas, BigInt(2000000000));
  EXPECT_EQ(got->maxFeePerGas, BigInt(22000000000));
  EXPECT_EQ(binaryForm(*got), binaryForm(*want));

  // One batch of the four requests, with distinct ids and the single calls' params.
  ASSERT_EQ(batched->batches.size(), 1u);
  const Json& b = batched->batches[0];
  EXPECT_EQ(methodsOf(b), kFour);
  EXPECT_EQ(b[0]["params"], Json::array({"latest", false}));
  EXPECT_EQ(b[3]["params"], Json::array({lowerText(sender()), "pending"}));
  EXPECT_EQ(b[2]["params"][0]["from"], lowerText(sender()));
  for (std::size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(b[i]["jsonrpc"], "2.0");
    EXPECT_EQ(b[i]["id"], i + 1);
  }
  EXPECT_TRUE(batched->singles.empty());
  EXPECT_EQ(oneByOne->singles, kFour);
}

TEST(Batch, AManagedNonceLeavesTheNonceReadOut) {
  auto script = std::make_shared<Script>();
  script->answers["eth_getTransactionCount"] = nodeError("must not be asked");
  auto got = estimate(*clientOver(script, true), 42);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->nonce, 42u);
  ASSERT_EQ(script->batches.size(), 1u);
  EXPECT_EQ(methodsOf(script->batches[0]),
            std::vector<std::string>(kFour.begin(), kFour.begin() + 3));
}

TEST(Batch, NoAnswerAtAllIsTheFirstReadsErrorWithoutFallingBack) {
  auto script = std::make_shared<Script>();
  script->shape = Shape::Down;
  auto client = clientOver(script, true);
  log::Capture logs;
  for (int transfer = 1; transfer <= 2; ++transfer) {
    auto got = estimate(*client);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), kRefused);
    // Still batches: a node that cannot be reached said nothing about batches.
    EXPECT_EQ(script->batches.size(), static_cast<std::size_t>(transfer));
    EXPECT_TRUE(script->singles.empty());
  }
  for (const auto& e : logs.entries()) EXPECT_NE(e.level, "WARN") << e.line;
}

struct RefusalCase {
  const char* name;
  Shape shape;
  const char* wantReason;  // the log line's "err"
};

class BatchRefused : public ::testing::TestWithParam<RefusalCase> {};

// The transfer goes on one call at a time, the client remembers, and says so once.
TEST_P(BatchRefused, FallsBackAndLaterTransfersGoOneByOne) {
  const auto& c = GetParam();
  auto script = std::make_shared<Script>();
  script->shape = c.shape;
  auto client = clientOver(script, true);
  log::Capture logs;

  auto first = estimate(*client);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->nonce, 7u);
  EXPECT_EQ(script->batches.size(), 1u);
  EXPECT_EQ(script->singles, kFour);

  script->answers["eth_getTransactionCount"] = result("0x8");
  auto second = estimate(*client);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->nonce, 8u);
  EXPECT_EQ(script->batches.size(), 1u) << "no second batch";
  EXPECT_EQ(script->singles.size(), 8u);

  auto warned =
      logs.withMessage("eth node takes no JSON-RPC batch: estimation reads go one by one");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, "WARN");
  EXPECT_EQ(warned[0].fields["err"], c.wantReason);
  EXPECT_EQ(warned[0].fields["rpc"], "http://127.0.0.1:8545/xxxxx");
  EXPECT_EQ(warned[0].line.find("operator"), std::string::npos) << warned[0].line;
  EXPECT_EQ(warned[0].line.find("s3cret"), std::string::npos) << warned[0].line;
  EXPECT_EQ(warned[0].line.find("key123"), std::string::npos) << warned[0].line;
}

INSTANTIATE_TEST_SUITE_P(
    Eth, BatchRefused,
    ::testing::Values(RefusalCase{"NotAnArray", Shape::NotArray, "the answer is not an array"},
                      RefusalCase{"MissingId", Shape::MissingId, "the answer lacks id 4"},
                      RefusalCase{"HttpStatus", Shape::StatusError, "502 Bad Gateway"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a batch answer reads as: the responses in the order of the ids, or why it is not
// the batch's answer.
struct ReadCase {
  const char* name;
  const char* text;
  const char* wantError;  // empty: read, ids 1 2 3 in order
};

class BatchAnswerReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BatchAnswerReader, Reads) {
  const auto& c = GetParam();
  const std::vector<std::uint64_t> ids{1, 2, 3};
  auto got = readBatchAnswer(c.text, ids);
  if (*c.wantError) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.wantError);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*got)[i]["id"], ids[i]);
  EXPECT_EQ((*got)[1]["result"], "0x2");
}

INSTANTIATE_TEST_SUITE_P(
    Eth, BatchAnswerReader,
    ::testing::Values(
        ReadCase{"InOrder", R"([{"id":1,"result":"0x1"},{"id":2,"result":"0x2"},{"id":3}])", ""},
        ReadCase{"Shuffled", R"([{"id":3},{"id":1,"error":{}},{"id":2,"result":"0x2"}])", ""},
        ReadCase{"NotJson", "<html>bad gateway</html>", "the answer is not JSON"},
        ReadCase{"AnObject", R"({"id":null,"error":{"code":-32600}})",
                 "the answer is not an array"},
        ReadCase{"Empty", "[]", "the answer lacks id 1"},
        ReadCase{"OneMissing", R"([{"id":1},{"id":3}])", "the answer lacks id 2"},
        ReadCase{"NullId", R"([{"id":1},{"id":null},{"id":3}])",
                 "the answer holds a response without an id"},
        ReadCase{"TextId", R"([{"id":1},{"id":"2"},{"id":3}])",
                 "the answer holds a response without an id"},
        ReadCase{"NotAnObject", R"([{"id":1},2,{"id":3}])",
                 "the answer holds a value that is not an object"},
        ReadCase{"Twice", R"([{"id":1},{"id":2},{"id":2},{"id":3}])",
                 "the answer holds id 2 twice"},
        ReadCase{"Stranger", R"([{"id":1},{"id":2},{"id":3},{"id":9}])",
                 "the answer holds id 9, not asked"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::eth
