#include "chain/eth/stream_transport.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>

namespace corvane::eth {

namespace {

// How often a waiting caller looks at its Context: Context has no wake-up of its own.
constexpr auto kPoll = std::chrono::milliseconds(10);

std::chrono::milliseconds slice(const Context& ctx) {
  auto left = ctx.remaining();
  if (left && *left < kPoll) return std::max(*left, std::chrono::milliseconds(1));
  return kPoll;
}

}  // namespace

Connection::Connection() : work_(boost::asio::make_work_guard(io_)) {}

Connection::~Connection() {
  // Derived classes call stop() in their destructors; this is the last safety net for
  // the thread, which must not outlive the sockets.
  if (thread_.joinable()) {
    io_.stop();
    thread_.join();
  }
}

Status Connection::open(const Context& ctx) {
  thread_ = std::thread([this] { io_.run(); });
  boost::asio::post(io_, [this] {
    startConnect([this](Status st) {
      std::lock_guard lock(mu_);
      if (!st) failure_ = st.error().message();
      connected_ = std::move(st);
      cv_.notify_all();
    });
  });
  std::unique_lock lock(mu_);
  while (!connected_) {
    if (ctx.done()) {
      lock.unlock();
      std::string why = ctx.doneText();
      stop(why);
      return fail(why);
    }
    cv_.wait_for(lock, slice(ctx));
  }
  return *connected_;
}

void Connection::expect(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (failure_) {
    pending_[id] = Result<Json>(fail(*failure_));
  } else {
    pending_[id] = std::nullopt;
  }
}

void Connection::send(std::string message) {
  boost::asio::post(io_, [this, m = std::move(message)]() mutable {
    if (broken()) return;
    queue_.push_back(std::move(m));
    if (!writing_) writeNext();
  });
}

void Connection::writeNext() {
  if (queue_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  onSend();
  startWrite(queue_.front(), [this](Status st) {
    queue_.pop_front();
    if (!st) failed(st.error().message());
    if (broken()) {
      // Nothing more goes out on a broken connection; its callers were failed.
      queue_.clear();
      writing_ = false;
      return;
    }
    writeNext();
  });
}

Result<Json> Connection::wait(std::uint64_t id, const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return fail("client is closed");
    if (it->second) {
      Result<Json> out = std::move(*it->second);
      pending_.erase(it);
      return out;
    }
    if (ctx.done()) {
      pending_.erase(it);
      return fail(ctx.doneText());
    }
    cv_.wait_for(lock, slice(ctx));
  }
}

void Connection::expectBatch(const std::vector<std::uint64_t>& ids) {
  for (std::uint64_t id : ids) expect(id);
  std::lock_guard lock(mu_);
  batches_[ids.front()] = Batch{ids, ""};
}

Result<BatchReply> Connection::waitBatch(const std::vector<std::uint64_t>& ids,
                                         const Context& ctx) {
  std::unique_lock lock(mu_);
  auto forget = [&] {
    for (std::uint64_t id : ids) pending_.erase(id);
    batches_.erase(ids.front());
  };
  for (;;) {
    auto batch = batches_.find(ids.front());
    if (batch == batches_.end()) return fail("client is closed");
    if (!batch->second.refused.empty()) {
      BatchReply reply;
      reply.refused = std::move(batch->second.refused);
      forget();
      return reply;
    }
    BatchReply reply;
    bool all = true;
    for (std::uint64_t id : ids) {
      auto it = pending_.find(id);
      if (it == pending_.end()) {
        forget();
        return fail("client is closed");
      }
      if (!it->second) {
        all = false;
        break;
      }
      // A failed slot is the connection's failure, the same for every id.
      if (!*it->second) {
        Error e = it->second->error();
        forget();
        return e;
      }
      reply.responses.push_back(**it->second);
    }
    if (all) {
      forget();
      return reply;
    }
    if (ctx.done()) {
      forget();
      return fail(ctx.doneText());
    }
    cv_.wait_for(lock, slice(ctx));
  }
}

void Connection::received(std::string_view message) {
  std::vector<std::uint64_t> answered;
  auto shape = dispatchMessage(message, [this, &answered](std::uint64_t id, Json msg) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it != pending_.end() && !it->second) {
      it->second = Result<Json>(std::move(msg));
      answered.push_back(id);
      cv_.notify_all();
    }
  });
  if (!shape) return failed(shape.error().message());
  if (!shape->array && !shape->idless) return;
  std::lock_guard lock(mu_);
  for (auto& [first, batch] : batches_) {
    if (!batch.refused.empty()) continue;
    if (shape->idless) {
      // Which batch it answers cannot be told; every one waiting goes one by one.
      batch.refused = "the answer holds a response without an id";
      continue;
    }
    bool inThis = false;
    for (std::uint64_t id : batch.ids) {
      if (std::find(answered.begin(), answered.end(), id) != answered.end()) inThis = true;
    }
    if (!inThis) continue;
    for (std::uint64_t id : batch.ids) {
      auto it = pending_.find(id);
      if (it != pending_.end() && !it->second) {
        batch.refused = "the answer lacks id " + std::to_string(id);
        break;
      }
    }
  }
  cv_.notify_all();
}

void Connection::failed(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    if (failure_) return;
    failure_ = why;
    for (auto& [id, slot] : pending_) {
      if (!slot) slot = Result<Json>(fail(why));
    }
    cv_.notify_all();
  }
  // The write in flight, if any, still owns the front of the queue; its handler
  // empties the queue.
  closeSocket();
}

bool Connection::broken() const {
  std::lock_guard lock(mu_);
  return failure_.has_value();
}

void Connection::stop(const std::string& why) {
  {
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (thread_.joinable()) {
    // Stopping the loop rather than waiting for it to drain: a library timer (the
    // handshake limit of Beast, say) may still be pending. The handlers left unrun are
    // destroyed with the loop and touch nothing.
    boost::asio::post(io_, [this, why] {
      failed(why);
      io_.stop();
    });
    work_.reset();
    thread_.join();
  }
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = why;
  for (auto& [id, slot] : pending_) {
    if (!slot) slot = Result<Json>(fail(why));
  }
  cv_.notify_all();
}

StreamTransport::StreamTransport(Factory factory, std::chrono::milliseconds dialLimit)
    : factory_(std::move(factory)), dialLimit_(dialLimit) {}

StreamTransport::~StreamTransport() { close(); }

Status StreamTransport::dial() {
  // Not unbounded: a node that accepts TCP but never finishes its handshake would
  // otherwise hold node selection, and with it the monitor, forever.
  auto ctx = Context::withTimeout(Context::background(), dialLimit_);
  auto c = connection(ctx);
  if (!c) {
    if (ctx.expired()) {
      return fail("dial: no connection within " + std::to_string(dialLimit_.count()) + " ms");
    }
    return c.error();
  }
  return {};
}

Result<std::shared_ptr<Connection>> StreamTransport::connection(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return fail("client is closed");
    if (conn_ && !conn_->broken()) return conn_;
    if (!opening_) break;
    // Another caller is reopening; wait for it within this call's own deadline.
    if (ctx.done()) return fail(ctx.doneText());
    cv_.wait_for(lock, slice(ctx));
  }
  opening_ = true;
  std::shared_ptr<Connection> old = std::move(conn_);
  lock.unlock();
  if (old) old->stop("client is closed");
  std::shared_ptr<Connection> c = factory_();
  Status st = c->open(ctx);
  if (!st) c->stop(st.error().message());
  lock.lock();
  opening_ = false;
  cv_.notify_all();
  if (!st) return st.error();
  if (closed_) {
    lock.unlock();
    c->stop("client is closed");
    return fail("client is closed");
  }
  conn_ = c;
  return c;
}

Result<BatchReply> StreamTransport::batchRoundTrip(const Context& ctx,
                                                   const std::vector<std::uint64_t>& ids,
                                                   const std::string& batch) {
  if (ctx.done()) return fail(ctx.doneText());
  auto c = connection(ctx);
  if (!c) return c.error();
  (*c)->expectBatch(ids);
  (*c)->send(batch);
  return (*c)->waitBatch(ids, ctx);
}

Result<Json> StreamTransport::roundTrip(const Context& ctx, std::uint64_t id,
                                        const std::string& request) {
  if (ctx.done()) return fail(ctx.doneText());
  auto c = connection(ctx);
  if (!c) return c.error();
  (*c)->expect(id);
  (*c)->send(request);
  return (*c)->wait(id, ctx);
}

void StreamTransport::close() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    c = std::move(conn_);
    cv_.notify_all();
  }
  if (c) c->stop("client is closed");
}

}  // namespace corvane::eth
