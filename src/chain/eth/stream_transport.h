#pragma once
// What the WebSocket and IPC transports share: one connection carrying every call, driven
// by its own reader thread, answers matched to waiting callers by "id", and a broken
// connection reopened at the next call.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chain/eth/jsonrpc.h"

namespace corvane::eth {

// One open connection. Everything that touches the socket runs on the connection's own
// thread (io_); callers only post to it and wait for their slot.
class Connection {
 public:
  Connection();
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the thread and connects; returns once connected, failed, or `ctx` is done.
  [[nodiscard]] Status open(const Context& ctx);
  // Registers a caller for `id` before its request is sent.
  void expect(std::uint64_t id);
  void send(std::string message);
  // The response object for `id`, or the connection's failure, or ctx.doneText().
  [[nodiscard]] Result<Json> wait(std::uint64_t id, const Context& ctx);
  // The same for a batch: registers every id before the batch is sent, then waits for
  // them all, or for a message that shows the node did not take the batch (an array that
  // answers some of the ids but not all, or a response without an id).
  void expectBatch(const std::vector<std::uint64_t>& ids);
  [[nodiscard]] Result<BatchReply> waitBatch(const std::vector<std::uint64_t>& ids,
                                             const Context& ctx);
  // Shuts the connection, joins the thread and fails every waiting caller with `why`.
  void stop(const std::string& why);
  bool broken() const;

 protected:
  boost::asio::io_context io_;

  // On the connection's thread: connect, then call `done` once; after success start
  // reading and hand each message to received().
  virtual void startConnect(std::function<void(Status)> done) = 0;
  // On the connection's thread: write one message (the queue keeps one write at a time).
  virtual void startWrite(const std::string& message, std::function<void(Status)> done) = 0;
  // On the connection's thread: close the socket so every pending operation ends.
  virtual void closeSocket() = 0;
  // On the connection's thread, before each write.
  virtual void onSend() {}

  void received(std::string_view message);
  void failed(const std::string& why);

 private:
  void writeNext();

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  bool stopped_ = false;  // guarded by stopMu_
  std::mutex stopMu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::optional<Result<Json>>> pending_;
  // The batches waited for, by their first id, with the reason once one is refused.
  struct Batch {
    std::vector<std::uint64_t> ids;
    std::string refused;
  };
  std::map<std::uint64_t, Batch> batches_;
  std::optional<std::string> failure_;
  std::optional<Status> connected_;

  std::deque<std::string> queue_;  // on the connection's thread only
  bool writing_ = false;
};

// A JsonRpcTransport over reopenable connections made by `factory`.
class StreamTransport : public JsonRpcTransport {
 public:
  using Factory = std::function<std::unique_ptr<Connection>()>;
  explicit StreamTransport(Factory factory, std::chrono::milliseconds dialLimit = kDialLimit);
  ~StreamTransport() override;

  // Opens the first connection, giving up after kDialLimit.
  [[nodiscard]] Status dial();
  static constexpr std::chrono::milliseconds kDialLimit{30000};
  Result<Json> roundTrip(const Context& ctx, std::uint64_t id, const std::string& request) override;
  Result<BatchReply> batchRoundTrip(const Context& ctx, const std::vector<std::uint64_t>& ids,
                                    const std::string& batch) override;
  void close() override;

 private:
  // The open connection, reopening a broken one; nullptr with an error otherwise.
  Result<std::shared_ptr<Connection>> connection(const Context& ctx);

  Factory factory_;
  std::chrono::milliseconds dialLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Connection> conn_;
  bool opening_ = false;  // one caller at a time (re)opens, without holding mu_
  bool closed_ = false;
};

}  // namespace corvane::eth
