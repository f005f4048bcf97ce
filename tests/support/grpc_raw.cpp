/*
 * Sends already encoded bytes through a generic stub and turns the asynchronous call into a
 * blocking one: the caller sleeps until the completion callback has stored the status.
 */
#include "support/grpc_raw.h"

#include <grpcpp/generic/generic_stub.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace corvane::testsupport {

::grpc::Status rawUnaryCall(const std::shared_ptr<::grpc::Channel>& channel,
                            const std::string& method, const std::string& bytes,
                            std::chrono::milliseconds timeout, std::string* reply) {
  ::grpc::GenericStub generic(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  ::grpc::Slice slice(bytes);
  ::grpc::ByteBuffer in(&slice, 1), out;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ::grpc::Status result;
  // The callback writes to locals of this frame by reference, so the function must not return
  // before `done` is set.
  generic.UnaryCall(&ctx, method, ::grpc::StubOptions(), &in, &out, [&](::grpc::Status st) {
    std::lock_guard<std::mutex> lock(mu);
    result = std::move(st);
    done = true;
    // Notifying under the lock keeps the waiter from returning and destroying `cv` during this
    // call.
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  if (reply && result.ok()) {
    std::vector<::grpc::Slice> slices;
    if (out.Dump(&slices).ok()) {
      reply->clear();
      for (auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  return result;
}

}  // namespace corvane::testsupport
