// The Transfer contract over a real gRPC connection on loopback.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "corvane.grpc.pb.h"
#include "server/service.h"
#include "support/grpc_raw.h"
#include "support/transfer_request.h"
#include "support/unavailable_backend.h"

namespace corvane::server {
namespace {

// Runs the service behind a real server on a loopback port. A test calls start() first, because
// call() and raw() use the stub and channel created there.
class TransferOverGrpc : public ::testing::Test {
 protected:
  // By default transfers go to the unavailable backend and the status backend is empty, which
  // makes GetTransfer answer UNIMPLEMENTED.
  void start(TransferBackend backend = testsupport::unavailableBackend(),
             StatusBackend status = {}) {
    impl_ = std::make_unique<Corvane>(std::move(backend), std::move(status));
    ::grpc::ServerBuilder builder;
    // Filled in by BuildAndStart() with the port the system chose. It stays 0 if the bind fails,
    // hence the check below.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    registered_ = registerCorvane(builder, impl_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0);
    channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     ::grpc::InsecureChannelCredentials());
    stub_ = ::service::Corvane::NewStub(channel_);
  }
  void TearDown() override {
    // Null when start() was not called or the server could not be built.
    if (server_) server_->Shutdown();
  }

  ::grpc::Status call(const ::service::TransferRequest& req, ::service::TransferResponse& resp) {
    ::grpc::ClientContext ctx;
    // Turns a hung call into a failed status instead of a stuck test. The server also sees this
    // deadline and passes it on in the backend's Context.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return stub_->Transfer(&ctx, req, &resp);
  }

  // Sends `bytes` as the request of `method` and returns the status.
  ::grpc::Status raw(const std::string& method, const std::string& bytes,
                     std::string* reply = nullptr) {
    // Goes around the generated stub, which could only send well-formed messages to methods it
    // knows.
    return testsupport::rawUnaryCall(channel_, method, bytes, std::chrono::seconds(20), reply);
  }

  // The order of these members matters: they are destroyed in reverse, so the client side goes
  // first, then the server, and last the service objects the server points to.
  std::unique_ptr<Corvane> impl_;
  std::unique_ptr<::grpc::Service> registered_;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<::service::Corvane::Stub> stub_;
};

::service::TransferRequest request(std::string network, std::string coin, std::string from,
                                   std::string to, std::string amount) {
  // The id is the same throughout, since these tests vary only the fields that are checked.
  return testsupport::transferRequest("order-17", std::move(network), std::move(coin),
                                      std::move(from), std::move(to), std::move(amount));
}

// Two pairs of one address each, in lower case and in checksum case. The hex digits are equal, so
// an answer holding the checksum form shows that the service rewrote what it was sent.
const std::string kEthLower = "0xdac17f958d2ee523a2206206994597c13d831ec7";
const std::string kEthSum = "0xdAC17F958D2ee523a2206206994597C13D831ec7";
const std::string kEthLower2 = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
const std::string kEthSum2 = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

// The checks run in the order network, coin, addresses, amount, and the first failure decides the
// code. The empty request, wrong in every field, therefore answers 1008.
TEST_F(TransferOverGrpc, CheckFailuresAnswerOkWithCodeAndEchoedRequest) {
  start();
  // The echo depends on how far the request got. Up to and including an address failure it is the
  // text as sent, even for a valid "from" beside a bad "to". Once both addresses pass, it carries
  // their checksum forms, as in the row with amount "0". The amount is echoed as written: "+0010"
  // passes the check, reaches the unavailable backend and still comes back as "+0010".
  struct Case {
    ::service::TransferRequest req;
    std::string code, msg;
    ::service::TransferRequest echoed;
  } cases[] = {
      {{}, "1008", "Network must be eth or tron", {}},
      {request("Tron", "trx", "T", "T", "1"), "1008", "Network must be eth or tron",
       request("Tron", "trx", "T", "T", "1")},
      {request("eth", "USDT", kEthLower, kEthLower2, "1"), "1102",
       "Coin must be eth / trx / usdt / usdc", request("eth", "USDT", kEthLower, kEthLower2, "1")},
      {request("eth", "usdt", kEthLower, "0X" + kEthLower2.substr(2), "1"), "1007",
       "Address format failed",
       request("eth", "usdt", kEthLower, "0X" + kEthLower2.substr(2), "1")},
      {request("eth", "usdt", kEthLower, kEthLower2, "0"), "1101", "Invalid amount",
       request("eth", "usdt", kEthSum, kEthSum2, "0")},
      {request("eth", "eth", kEthLower, kEthLower2, "+0010"), "1100",
       "transfer pipeline not available", request("eth", "eth", kEthSum, kEthSum2, "+0010")},
  };
  for (const auto& c : cases) {
    ::service::TransferResponse resp;
    auto st = call(c.req, resp);
    // A refusal is an answer, not a transport error, so the status is OK and the code travels in
    // the response.
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.code(), c.code);
    EXPECT_EQ(resp.msg(), c.msg);
    EXPECT_EQ(resp.txhash(), "");
    // An absent message reads as an empty default, so without this check the empty first row would
    // match even if nothing were echoed.
    ASSERT_TRUE(resp.has_req()) << c.code;
    EXPECT_EQ(resp.req().DebugString(), c.echoed.DebugString());
  }
}

TEST_F(TransferOverGrpc, CheckedRequestReachesBackendWithParsedAmount) {
  // Atomic because the backend runs on a server thread while the test thread reads the count.
  std::atomic<int> calls{0};
  start([&](const Context& ctx, const transfer::CheckedTransfer& t) -> transfer::Outcome {
    ++calls;
    // Thirty digits do not fit in 64 bits, so the value survives only if it is parsed as a big
    // integer throughout.
    EXPECT_EQ(t.amount, BigInt("123456789012345678901234567890"));
    // The backend sees the call's deadline.
    return std::string(ctx.deadline() ? "deadline" : "none");
  });
  ::service::TransferResponse resp;
  auto st =
      call(request("eth", "usdc", kEthLower, kEthLower2, "123456789012345678901234567890"), resp);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(resp.code(), "200");
  EXPECT_EQ(resp.txhash(), "deadline");
  EXPECT_EQ(resp.req().from(), kEthSum);
  EXPECT_EQ(resp.req().to(), kEthSum2);

  // A refused request never reaches the backend.
  st = call(request("eth", "usdc", kEthLower, kEthLower2, "-1"), resp);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(resp.code(), "1101");
  // Still 1 from the first call, so the negative amount was stopped by the checks.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(TransferOverGrpc, UndecodableBytesAnswerInternal) {
  start();
  // Lengths are given explicitly so the strings do not depend on a terminator. The literal before
  // "ab" is split because a and b are hex digits and would otherwise be read as part of the
  // escape.
  const std::string cases[] = {
      std::string("\xff\xff\xff", 3),  // truncated varint tag
      std::string("\x0a\x05"
                  "ab",
                  4),                      // length beyond the message
      std::string("\x12\x02\xc3\x28", 4),  // network holds invalid UTF-8
  };
  for (const auto& bytes : cases) {
    auto st = raw("/service.Corvane/Transfer", bytes);
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
    // Only the prefix is compared; the rest of the message is left open.
    EXPECT_EQ(st.error_message().rfind("grpc: error unmarshalling request: ", 0), 0u)
        << st.error_message();
  }
  // Unknown fields are fine: the request decodes and the checks answer.
  std::string reply;
  // The split after \x03 keeps the "e" of "eth" out of the escape. The length 8 is 2 bytes before
  // the name, 3 for the name and 3 for the unknown field.
  auto st = raw("/service.Corvane/Transfer",
                std::string("\x12\x03"
                            "eth"
                            "\xf8\x01\x01",
                            8),
                &reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ::service::TransferResponse resp;
  ASSERT_TRUE(resp.ParseFromString(reply));
  // Code 1102 means the network was decoded as "eth" and the check moved on to the missing coin.
  EXPECT_EQ(resp.code(), "1102");
}

TEST_F(TransferOverGrpc, GetTransferReachesTheStatusBackendBesideTransfer) {
  std::atomic<int> asked{0};
  // Copies id and txhash from the request into the answer, so finding both at the client proves
  // that they crossed in each direction.
  start(testsupport::unavailableBackend(), [&asked](const ::service::GetTransferRequest& req) {
    ++asked;
    ::service::GetTransferResponse resp;
    resp.set_code("200");
    resp.set_id(req.id());
    resp.set_txhash(req.txhash());
    return resp;
  });
  ::service::GetTransferRequest req;
  req.set_id("order-17");
  req.set_txhash("0xabc");
  ::service::GetTransferResponse resp;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(stub_->GetTransfer(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.code(), "200");
  EXPECT_EQ(resp.id(), "order-17");
  EXPECT_EQ(resp.txhash(), "0xabc");
  EXPECT_EQ(asked.load(), 1);

  // Bytes that are no GetTransferRequest never reach the backend.
  auto st = raw("/service.Corvane/GetTransfer", std::string("\x0a\xff", 2));
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::INTERNAL);
  // The message names the request type of the called method, so it is compared in full.
  EXPECT_EQ(st.error_message(),
            "grpc: error unmarshalling request: invalid wire-format data for "
            "service.GetTransferRequest");
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(TransferOverGrpc, GetTransferWithoutAStatusBackendIsUnimplemented) {
  // No status backend is given, and a decodable request must still be turned down by status, not
  // by a code in the response.
  start();
  ::service::GetTransferRequest req;
  req.set_id("order-17");
  ::service::GetTransferResponse resp;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  EXPECT_EQ(stub_->GetTransfer(&ctx, req, &resp).error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(TransferOverGrpc, OtherMethodsAreUnimplemented) {
  start();
  // Covers an unknown method on the served service, a service that is not registered, and a path
  // matching neither.
  for (const char* method : {"/service.Corvane/Other", "/service.Sealwright/Sign", "/x/y"}) {
    auto st = raw(method, "");
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED) << method;
  }
}

// A service whose Transfer fails: the dispatch passes the status on as it is.
class UnimplementedCorvane : public ::service::Corvane::Service {
 public:
  ::grpc::Status Transfer(::grpc::ServerContext*, const ::service::TransferRequest*,
                          ::service::TransferResponse*) override {
    return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Transfer not implemented");
  }
};

// Sets up its own server because the fixture holds the real service class, while registerCorvane
// also accepts another implementation of the generated interface.
TEST(UnimplementedBase, AnswersUnimplementedOverTheWire) {
  UnimplementedCorvane base;
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  // Like the service object above, this is declared before the server so that it is still alive
  // when the server is destroyed.
  auto registered = registerCorvane(builder, &base);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = ::service::Corvane::NewStub(::grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials()));
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  ::service::TransferRequest req;
  ::service::TransferResponse resp;
  auto st = stub->Transfer(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  // The text must arrive exactly as the handler returned it, without a prefix from the dispatch.
  EXPECT_EQ(st.error_message(), "method Transfer not implemented");
  server->Shutdown();
}

TEST_F(TransferOverGrpc, RequestsAboveFourMebibytesAreRefused) {
  start();
  // One size on each side of the limit of 4 << 20 = 4194304 bytes: 3 << 20 is 3145728 and 5 << 20
  // is 5242880.
  for (std::size_t size : {std::size_t{3} << 20, std::size_t{5} << 20}) {
    ::service::TransferRequest req;
    // The id makes good padding because its length is not checked. It is also echoed, so in the
    // smaller case the response of about 3 MiB has to fit through the client's own receive limit.
    req.set_id(std::string(size, 'x'));
    req.set_network("eth");
    ::service::TransferResponse resp;
    auto st = call(req, resp);
    if (size < (std::size_t{4} << 20)) {
      ASSERT_TRUE(st.ok()) << st.error_message();
      // Reaching the coin check shows that the large request was received and decoded.
      EXPECT_EQ(resp.code(), "1102");
      EXPECT_EQ(resp.req().id().size(), size);
    } else {
      // Refused by gRPC's size limit before the service could answer, so the failure is in the
      // status and the response is not examined.
      EXPECT_EQ(st.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
    }
  }
}

}  // namespace
}  // namespace corvane::server
