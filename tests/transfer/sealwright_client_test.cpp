// The Sealwright client against an in-process Sealwright: answers pass through as
// they are, failures have the "rpc error: code = ... desc = ..." form, the caller's
// deadline and cancellation reach the call, and a peer that comes back is used again
// by the same client.

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "sealwright_mock.grpc.pb.h"
#include "support/fake_sealwright.h"
#include "transfer/sealwright.h"

namespace corvane::transfer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::FakeSealwright;

// Creation failure is recorded with EXPECT_TRUE, which lets the function still return a value;
// ASSERT_TRUE would not compile in a non-void function. Callers therefore have to check for
// nullptr before they use the client.
std::shared_ptr<SealwrightClient> clientFor(const std::string& addr) {
  auto c = newSealwrightClient(addr);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

::service::GetIndexRequest indexReq(std::string network, std::string address) {
  ::service::GetIndexRequest r;
  r.set_network(std::move(network));
  r.set_address(std::move(address));
  return r;
}

::service::SignRequest signReq(std::string network, std::string sender, std::string tx) {
  ::service::SignRequest r;
  r.set_network(std::move(network));
  r.set_sender(std::move(sender));
  r.set_tx(std::move(tx));
  return r;
}

// googletest builds a new fixture object for each test, so handlers and recorded requests do not
// carry over from one test to the next. Members are destroyed in reverse order of declaration:
// client_ drops its reference before fake_ goes away.
class SealwrightClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake has to be started before its address is handed to the client. A fatal failure here
    // or below makes googletest skip the test body, so the tests can use client_ without checking
    // it again.
    auto st = fake_.start();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    client_ = clientFor(fake_.address());
    ASSERT_NE(client_, nullptr);
  }
  FakeSealwright fake_;
  std::shared_ptr<SealwrightClient> client_;
};

// The handler is given just a code and a message, yet the answer is expected to hold the network
// and address of the request. Matching them shows that both fields made the round trip.
TEST_F(SealwrightClientTest, GetIndexSendsTheRequestAndReturnsTheAnswerUnchanged) {
  struct Case {
    std::string code, msg;
  };
  // Sealwright's codes are relayed as text: none of these is normalised into another.
  const std::vector<Case> cases = {
      {"200", "success"},
      {"0200", "leading zero"},
      {"200 ", "trailing blank"},
      {"404", "not found"},
      {"", ""},
      {"500", "désolé, ünïcode"},
  };
  for (const auto& c : cases) {
    fake_.onGetIndex(FakeSealwright::answer(c.code, c.msg));
    auto r = client_->GetIndex(Context::background(),
                               indexReq("eth", "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"));
    // A code such as "404" still counts as a value here: the error side of the result is for
    // failures of the RPC itself, not for what Sealwright says in its answer.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->code(), c.code);
    EXPECT_EQ(r->msg(), c.msg);
    EXPECT_EQ(r->network(), "eth");
    EXPECT_EQ(r->address(), "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
  }
  auto seen = fake_.getIndexRequests();
  // Requests accumulate while handlers are swapped, so six calls must leave six records. A hidden
  // retry or a dropped call would change the count.
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].network(), "eth");
  EXPECT_EQ(seen[0].address(), "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
}

TEST_F(SealwrightClientTest, SignSendsTheRequestAndReturnsTheSignedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"200", "0a0b0c"}, {"0200", ""}, {"200 ", "ff"}, {"1001", "refused"}};
  // The message is derived from the code so that the two fields cannot be mixed up unnoticed:
  // "1001" must come back with "m-1001" and the signed text "refused". A code that looks like a
  // refusal does not suppress the signed text.
  for (const auto& [code, signedTx] : cases) {
    fake_.onSign(FakeSealwright::signAnswer(code, "m-" + code, signedTx));
    auto r = client_->Sign(Context::background(),
                           signReq("tron", "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8", "0a02"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->code(), code);
    EXPECT_EQ(r->msg(), "m-" + code);
    EXPECT_EQ(r->signedtx(), signedTx);
    EXPECT_EQ(r->sender(), "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8");
  }
  auto seen = fake_.signRequests();
  ASSERT_EQ(seen.size(), cases.size());
  // The rounds send identical requests, so looking at the last record is enough for the network
  // and transaction fields, which the loop itself does not check.
  EXPECT_EQ(seen.back().network(), "tron");
  EXPECT_EQ(seen.back().tx(), "0a02");
}

// Corvane makes only GetIndex and Sign; the other three calls of the protocol stay with
// the generated stub, over the same kind of channel, and reach the peer unchanged.
TEST_F(SealwrightClientTest, TheOtherThreeCallsReachThePeerThroughTheGeneratedStub) {
  // This stub has a channel of its own and does not go through client_, so the statuses below are
  // raw grpc::Status values rather than "rpc error" text.
  auto stub = ::service::Sealwright::NewStub(
      grpc::CreateChannel(fake_.address(), grpc::InsecureChannelCredentials()));
  // A generic lambda, because the three methods differ in request and response type; the method
  // arrives as a pointer to member of the generated Stub. A ClientContext may serve just one RPC,
  // hence a new one per invocation.
  auto call = [&](auto method, const auto& req, auto& resp) {
    grpc::ClientContext ctx;
    // Bounds the wait: a peer that does not answer gives a failed status after 20 seconds instead
    // of hanging the test run.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return ((*stub).*method)(&ctx, req, &resp);
  };

  ::service::CreateMnemonicRequest cm;
  cm.set_name("dev");
  ::service::CreateMnemonicResponse m;
  // No handler was installed for this call or for CreateKey, so both show the fake's default
  // answers.
  auto st = call(&::service::Sealwright::Stub::CreateMnemonic, cm, m);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(m.code(), "200");

  ::service::CreateKeyRequest ck;
  ck.set_name("dev");
  ck.set_network("tron");
  ck.set_index(7);
  ::service::KeyResponse k;
  st = call(&::service::Sealwright::Stub::CreateKey, ck, k);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(k.index(), 7);
  EXPECT_EQ(k.network(), "tron");

  ::service::GetAddressRequest ga;
  ga.set_name("dev");
  ga.set_network("eth");
  ga.set_index(3);
  // The handler returns status OK with "404" in the body. The call thus succeeds at the gRPC
  // level, and the refusal must arrive as plain data.
  fake_.onGetAddress([](grpc::ServerContext*, ::service::KeyResponse* resp) {
    resp->set_code("404");
    resp->set_msg("no such key");
    return grpc::Status::OK;
  });
  ::service::KeyResponse a;
  st = call(&::service::Sealwright::Stub::GetAddress, ga, a);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(a.code(), "404");
  EXPECT_EQ(a.msg(), "no such key");
}

// The texts are compared in full, which pins both the spelling of the code, PERMISSION_DENIED
// becoming "PermissionDenied", and the peer's message following "desc = " without additions.
TEST_F(SealwrightClientTest, AnRpcLevelFailureBecomesTheStatusText) {
  const std::vector<std::pair<grpc::Status, std::string>> cases = {
      {grpc::Status(grpc::StatusCode::INTERNAL, "boom"), "rpc error: code = Internal desc = boom"},
      {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"),
       "rpc error: code = PermissionDenied desc = no"},
      {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""),
       "rpc error: code = Unimplemented desc = "},
  };
  for (const auto& [status, text] : cases) {
    // Both methods get the same status in a round, so GetIndex and Sign are held to the same text.
    fake_.onGetIndex(FakeSealwright::getIndexStatus(status));
    fake_.onSign(FakeSealwright::signStatus(status));
    auto r = client_->GetIndex(Context::background(), indexReq("eth", "x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), text);
    auto s = client_->Sign(Context::background(), signReq("eth", "x", "00"));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), text);
  }
}

TEST_F(SealwrightClientTest, TheCallersDeadlineEndsABlockedCall) {
  fake_.onGetIndex(fake_.blockGetIndex());
  fake_.onSign(fake_.blockSign());
  // One context serves both calls, and its 300 ms run from this line. GetIndex uses them up, so
  // Sign starts with a deadline that has already passed and must report the same code.
  auto ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
  auto r = client_->GetIndex(ctx, indexReq("eth", "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("rpc error: code = DeadlineExceeded desc = "));
  auto s = client_->Sign(ctx, signReq("eth", "x", "00"));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), StartsWith("rpc error: code = DeadlineExceeded desc = "));

  // The peer saw the caller's deadline, not one of the client's own.
  for (int i = 0; i < 500 && fake_.blockedSeen().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto seen = fake_.blockedSeen();
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(seen[0].hadDeadline);
  // gRPC transmits a deadline as the time remaining, and the server adds that to its own clock.
  // The two points in time therefore differ slightly, which the one-second tolerance absorbs.
  auto diff = seen[0].deadline - *ctx.deadline();
  EXPECT_LT(std::chrono::abs(diff), std::chrono::seconds(1));
}

TEST_F(SealwrightClientTest, WithoutADeadlineTheCallCarriesNone) {
  fake_.onGetIndex(fake_.blockGetIndex());
  Context plain = Context::background();
  // With no deadline, nothing but cancellation would end the blocked call, and this thread is busy
  // waiting in it. The helper waits until the peer holds the call, so the request has arrived when
  // it is cancelled; after about 5 seconds it cancels regardless, so the test cannot hang on the
  // wait.
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && fake_.blockedNow() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    plain.cancel();
  });
  auto r = client_->GetIndex(plain, indexReq("eth", "x"));
  // Joined before the assertion: a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  for (int i = 0; i < 500 && fake_.blockedSeen().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto seen = fake_.blockedSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].hadDeadline);
}

TEST_F(SealwrightClientTest, CancellingTheCallersContextEndsABlockedCall) {
  fake_.onGetIndex(fake_.blockGetIndex());
  fake_.onSign(fake_.blockSign());
  for (int which = 0; which < 2; ++which) {
    // Cancellation is final, so each round needs a new context. Five minutes is far beyond the
    // canceller's wait, which keeps the deadline from being what ends the call.
    auto ctx = Context::withTimeout(Context::background(), std::chrono::minutes(5));
    std::thread canceller([&] {
      for (int i = 0; i < 1000 && fake_.blockedNow() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ctx.cancel();
    });
    std::string text;
    // The two calls return different result types, so each branch reduces its result to the error
    // text for the shared check below.
    if (which == 0) {
      auto r = client_->GetIndex(ctx, indexReq("eth", "x"));
      ASSERT_FALSE(r.has_value());
      text = r.error().message();
    } else {
      auto r = client_->Sign(ctx, signReq("eth", "x", "00"));
      ASSERT_FALSE(r.has_value());
      text = r.error().message();
    }
    canceller.join();
    EXPECT_THAT(text, StartsWith("rpc error: code = Canceled desc = "));
  }
}

TEST_F(SealwrightClientTest, AContextAlreadyDoneEndsTheCallAtOnce) {
  // With a blocking handler, a client that ignored the finished context would hang until something
  // else ended the call, instead of passing by way of a quick answer.
  fake_.onGetIndex(fake_.blockGetIndex());
  auto cancelled = Context::withTimeout(Context::background(), std::chrono::minutes(5));
  cancelled.cancel();
  auto r = client_->GetIndex(cancelled, indexReq("eth", "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("rpc error: code = Canceled desc = "));

  // A zero timeout puts the deadline at the moment of creation, so it has passed by the time the
  // call is made. The code must then be DeadlineExceeded, whereas the context above, with minutes
  // left, gives Canceled.
  auto expired = Context::withTimeout(Context::background(), std::chrono::milliseconds(0));
  auto e = client_->GetIndex(expired, indexReq("eth", "x"));
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().message(), StartsWith("rpc error: code = DeadlineExceeded desc = "));
}

TEST_F(SealwrightClientTest, OneClientServesConcurrentCalls) {
  // The server may run this handler on several threads at once. It works on its arguments alone
  // and so needs no lock.
  fake_.onSign(
      [](grpc::ServerContext*, const ::service::SignRequest& req, ::service::SignResponse* resp) {
        resp->set_code("200");
        resp->set_signedtx("signed:" + req.tx());
        return grpc::Status::OK;
      });
  // Worker threads count mismatches in an atomic, and the verdict is given once on the main thread
  // after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the other
    // captures outlive the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The text is unique among the 200 calls, 8 threads times 25. Thread 3 in round 17 sends
        // "3-17" and must get "signed:3-17", so an answer delivered to the wrong caller is
        // counted.
        const std::string tx = std::to_string(t) + "-" + std::to_string(i);
        auto r = client_->Sign(Context::background(), signReq("eth", "x", tx));
        if (!r || r->signedtx() != "signed:" + tx) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(fake_.signRequests().size(), 200u);
}

// The pipeline's Context comes from the incoming Transfer call: its deadline and its
// cancellation by the far caller reach Sealwright through the client context.
TEST(SealwrightClientPropagation, TheIncomingCallsDeadlineAndCancellationReachSealwright) {
  FakeSealwright inner;
  ASSERT_TRUE(inner.start().has_value());
  inner.onGetIndex(inner.blockGetIndex());
  auto innerClient = clientFor(inner.address());
  ASSERT_NE(innerClient, nullptr);

  // The outer server stands in for Corvane: its handler calls Sealwright under the
  // Context of its own incoming call.
  FakeSealwright outer;
  ASSERT_TRUE(outer.start().has_value());
  // The handler runs on the outer server's threads, so its writes to the shared vector are
  // guarded.
  std::mutex mu;
  std::vector<std::string> relayed;
  outer.onGetIndex([&](grpc::ServerContext* sc, const ::service::GetIndexRequest& req,
                       ::service::KeyResponse* resp) {
    // The context is derived from the server context of the call being handled, and the handler
    // stays in this call until the inner one ends, so sc remains valid throughout.
    auto r = innerClient->GetIndex(Context::fromServer(sc), req);
    std::lock_guard lock(mu);
    relayed.push_back(r ? r->code() : r.error().message());
    if (r) *resp = *r;
    // OK is returned even when the inner call failed. An error seen by outerClient thus stems from
    // its own deadline or cancellation, not from the inner error being passed back.
    return grpc::Status::OK;
  });
  auto outerClient = clientFor(outer.address());
  ASSERT_NE(outerClient, nullptr);

  // Deadline: long enough for the call to reach the inner peer first, also under the
  // thread sanitizer on a loaded machine.
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(2));
  auto r = outerClient->GetIndex(ctx, indexReq("eth", "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("rpc error: code = DeadlineExceeded"));

  // The first blocked call must have ended at the inner peer before the second starts,
  // or the canceller below would see it and cancel before the second call arrives.
  for (int i = 0; i < 3000 && (inner.blockedNow() != 0 || inner.blockedSeen().size() < 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(inner.blockedNow(), 0);
  ASSERT_EQ(inner.blockedSeen().size(), 1u);

  // Cancellation by the far caller.
  auto ctx2 = Context::withTimeout(Context::background(), std::chrono::minutes(5));
  std::thread canceller([&] {
    // Up to 30 s: under the thread sanitizer a call takes seconds to reach the peer.
    for (int i = 0; i < 6000 && inner.blockedNow() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctx2.cancel();
  });
  auto r2 = outerClient->GetIndex(ctx2, indexReq("eth", "x"));
  canceller.join();
  ASSERT_FALSE(r2.has_value());
  EXPECT_THAT(r2.error().message(), StartsWith("rpc error: code = Canceled"));

  // outerClient returns as soon as its own call is cancelled, while the cancellation still has to
  // pass through the outer server to the inner peer. The second record can therefore come later.
  for (int i = 0; i < 3000 && inner.blockedSeen().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto seen = inner.blockedSeen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].hadDeadline);
  // The deadline has crossed two hops, being converted to remaining time and back at each, and
  // must still lie within a second of the far caller's.
  EXPECT_LT(std::chrono::abs(seen[0].deadline - *ctx.deadline()), std::chrono::seconds(1));
  // On the server side an expired deadline also shows up as a cancelled call, so the flag is
  // expected for the first call as well as for the second.
  EXPECT_TRUE(seen[0].cancelled);
  EXPECT_TRUE(seen[1].cancelled);
  // The outer server goes first because its handler calls the inner one, and it is stopped while
  // mu, relayed and innerClient, which the handler holds by reference, still exist.
  outer.stop();
  inner.stop();
}

TEST(SealwrightClientReconnect, UnreachableIsUnavailableAndTheSameClientRecovers) {
  FakeSealwright fake;
  ASSERT_TRUE(fake.start().has_value());
  // Copied before the stop, since the same address is needed to restart the fake where the client
  // expects it.
  const std::string addr = fake.address();
  fake.stop();  // the port is now free, and nothing listens there

  auto client = clientFor(addr);
  ASSERT_NE(client, nullptr);
  auto r = client->GetIndex(Context::background(), indexReq("eth", "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("rpc error: code = Unavailable desc = "));
  auto s = client->Sign(Context::background(), signReq("eth", "x", "00"));
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), StartsWith("rpc error: code = Unavailable desc = "));

  // Back on the same address: the client, with its one channel, gets through again once
  // gRPC's reconnection back-off lets it (a bounded wait, not a speed requirement).
  ASSERT_TRUE(fake.start(addr).has_value());
  ASSERT_EQ(fake.address(), addr);
  // Starts as a failure so that the variable exists outside the loop; the first pass overwrites
  // it.
  Result<::service::KeyResponse> ok = fail("not tried");
  for (int i = 0; i < 600; ++i) {
    ok = client->GetIndex(Context::background(), indexReq("eth", "x"));
    if (ok) break;
    // While the peer is coming back, a failed attempt may report Unavailable and nothing else. The
    // pauses between attempts add up to at most 60 seconds.
    EXPECT_THAT(ok.error().message(), StartsWith("rpc error: code = Unavailable"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->code(), "200");

  // And once more down and up.
  fake.stop();
  // This time the client has a working connection that is lost, unlike the first part, where it
  // had not connected yet. Both must read as Unavailable.
  auto down = client->Sign(Context::background(), signReq("eth", "x", "00"));
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().message(), StartsWith("rpc error: code = Unavailable desc = "));
  ASSERT_TRUE(fake.start(addr).has_value());
  Result<::service::SignResponse> ok2 = fail("not tried");
  for (int i = 0; i < 1200; ++i) {
    ok2 = client->Sign(Context::background(), signReq("eth", "x", "00"));
    if (ok2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ok2.has_value()) << ok2.error().message();
  // No Sign handler is installed, so this is the fake's default answer, which hands the
  // transaction text back as the signed text.
  EXPECT_EQ(ok2->signedtx(), "00");
}

TEST(NewSealwrightClient, OnlyAnUnparsableTargetFails) {
  // Dialed as they are (nothing listens at most of them): creating the client does not
  // connect, so none of these fails here.
  for (const std::string addr : {"", "127.0.0.1:1", "localhost:50051", "sealwright.internal:443",
                                 "[::1]:6000", "dns:///localhost:1", "ipv4:127.0.0.1:1",
                                 "unix:/tmp/sealwright.sock", "a b", "no-port-at-all"}) {
    // gRPC treats a target without a known scheme as a DNS name, so even "a b" is accepted here
    // and would fail when a call tries to resolve it.
    auto c = newSealwrightClient(addr);
    EXPECT_TRUE(c.has_value()) << "[" << addr << "] " << (c ? "" : c.error().message());
  }
  // Targets gRPC cannot read.
  for (const std::string& addr : std::vector<std::string>{
           "dns:///", "dns:", "ipv4:abc", "ipv6:[::1", "host\n:1", "127.0.0.1:1\x01"}) {
    auto c = newSealwrightClient(addr);
    ASSERT_FALSE(c.has_value()) << "[" << addr << "]";
    // The message is matched in part, which leaves room for the target or further detail around
    // the fixed words.
    EXPECT_THAT(c.error().message(), HasSubstr("failed to parse sealwright address"));
  }
}

TEST(NewSealwrightClient, TheEmptyTargetFailsEveryCall) {
  auto c = newSealwrightClient("");
  ASSERT_TRUE(c.has_value());
  auto r = (*c)->GetIndex(Context::background(), indexReq("eth", "x"));
  ASSERT_FALSE(r.has_value());
  // The prefix alone is checked, which leaves the status code open: what matters is that the
  // failure surfaces in the call and in the usual form.
  EXPECT_THAT(r.error().message(), StartsWith("rpc error: code = "));
}

// A stub without a callback interface (a gmock stub) is called synchronously, with a
// client context that carries the caller's deadline.
TEST(NewSealwrightClientWithStub, AMockStubIsCalledWithTheCallersDeadline) {
  auto stub = std::make_shared<::service::MockSealwrightStub>();
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(30));
  // The expectations are set before the client makes a call, as gmock requires. WillOnce also
  // implies exactly one call per method, so a retry after the Unavailable answer below would fail
  // the test.
  EXPECT_CALL(*stub, GetIndex)
      .WillOnce([&](grpc::ClientContext* cc, const ::service::GetIndexRequest& req,
                    ::service::KeyResponse* resp) {
        // The deadline is read straight from the client context and has not crossed a network, so
        // 5 ms is enough here where the tests against a server allow a second.
        EXPECT_LT(std::chrono::abs(cc->deadline() - *ctx.deadline()), std::chrono::milliseconds(5));
        EXPECT_EQ(req.address(), "addr");
        resp->set_code("200");
        return grpc::Status::OK;
      });
  EXPECT_CALL(*stub, Sign)
      .WillOnce([](grpc::ClientContext*, const ::service::SignRequest&, ::service::SignResponse*) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused");
      });
  auto client = makeSealwrightClient(stub);
  auto r = client->GetIndex(ctx, indexReq("eth", "addr"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code(), "200");
  auto s = client->Sign(ctx, signReq("eth", "addr", "00"));
  ASSERT_FALSE(s.has_value());
  // A status returned directly by the stub gets the same text form as one that came over a
  // channel.
  EXPECT_EQ(s.error().message(), "rpc error: code = Unavailable desc = connection refused");
}

}  // namespace
}  // namespace corvane::transfer
