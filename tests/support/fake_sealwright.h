#pragma once
// An in-process Sealwright for tests: a real gRPC server on a loopback port whose
// GetIndex and Sign answers a test programs. It can be stopped and started again on the
// same address, so a client made once sees the peer go away and come back.
//
//   FakeSealwright fake;
//   ASSERT_TRUE(fake.start());                     // 127.0.0.1, a free port
//   fake.onGetIndex(FakeSealwright::answer("404", "unknown sender"));
//   auto client = newSealwrightClient(fake.address());
//   fake.stop(); ... fake.start(fake.address());   // same port again

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "sealwright.grpc.pb.h"
#include "support/restartable_server.h"

namespace corvane::testsupport {

class FakeSealwright {
 public:
  using GetIndexHandler = std::function<grpc::Status(
      grpc::ServerContext*, const ::service::GetIndexRequest&, ::service::KeyResponse*)>;
  using SignHandler = std::function<grpc::Status(
      grpc::ServerContext*, const ::service::SignRequest&, ::service::SignResponse*)>;
  using KeyHandler = std::function<grpc::Status(grpc::ServerContext*, ::service::KeyResponse*)>;

  FakeSealwright();
  ~FakeSealwright();
  FakeSealwright(const FakeSealwright&) = delete;
  FakeSealwright& operator=(const FakeSealwright&) = delete;

  // Listens on `addr` ("HOST:PORT"; port 0 picks a free one). Fails if the address
  // cannot be bound or the fake is already running.
  [[nodiscard]] Status start(const std::string& addr = "127.0.0.1:0");
  // Ends the server; calls in flight are cancelled. Safe to call when stopped.
  void stop();
  bool running() const;
  // "127.0.0.1:PORT" of the last start; stays valid after stop() for a restart.
  std::string address() const;
  int port() const;

  // Default answers: GetIndex "200" "success" with name "fake", index 0 and the asked
  // network and address; Sign "200" "success" with signedTx = tx (unchanged).
  void onGetIndex(GetIndexHandler h);
  void onSign(SignHandler h);
  // CreateMnemonic, CreateKey and GetAddress answer "200" "success" unless set here.
  void onCreateKey(KeyHandler h);
  void onGetAddress(KeyHandler h);

  // Canned handlers.
  static GetIndexHandler answer(std::string code, std::string msg);
  static SignHandler signAnswer(std::string code, std::string msg, std::string signedTx = "");
  // Fails the call at the RPC level with this status.
  static GetIndexHandler getIndexStatus(grpc::Status status);
  static SignHandler signStatus(grpc::Status status);
  // Blocks until the caller's deadline passes or it cancels (or the fake stops), then
  // answers CANCELLED itself; records what it saw in blockedSeen().
  GetIndexHandler blockGetIndex();
  SignHandler blockSign();

  // What a blocking handler saw of the caller: its deadline (if any) and whether the
  // call ended by cancellation.
  struct Blocked {
    bool hadDeadline = false;
    std::chrono::system_clock::time_point deadline{};
    bool cancelled = false;
  };
  std::vector<Blocked> blockedSeen() const;
  // Number of calls that have entered a blocking handler and not yet returned.
  int blockedNow() const { return blockedNow_.load(); }

  // Every request received, in order of arrival.
  std::vector<::service::GetIndexRequest> getIndexRequests() const;
  std::vector<::service::SignRequest> signRequests() const;

 private:
  class Service;
  grpc::Status block(grpc::ServerContext* ctx);

  mutable std::mutex mu_;
  RestartableServer server_{"fake sealwright"};
  GetIndexHandler getIndex_;
  SignHandler sign_;
  KeyHandler createKey_;
  KeyHandler getAddress_;
  std::vector<::service::GetIndexRequest> getIndexSeen_;
  std::vector<::service::SignRequest> signSeen_;
  std::vector<Blocked> blocked_;
  std::atomic<int> blockedNow_{0};
};

}  // namespace corvane::testsupport
