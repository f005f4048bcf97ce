/*
 * Runs a scripted JSON-RPC server inside the test process. An acceptor thread takes connections
 * and gives each its own thread, which speaks HTTP, WebSocket or a Unix socket stream depending on
 * kind_. Each serving loop passes the request text to answer(), which records it, takes batches
 * apart and asks answerOne() for each element; the same thread then writes what comes back. mu_
 * guards the script and the recordings and is released before a handler runs, so a handler may
 * call the setters. Shutdown depends on order: accepting ends first, then connections are broken,
 * then their threads are joined.
 */
#include "fake_eth_node.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "chain/eth/jsonrpc.h"
#include "stack.h"

namespace corvane::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Shared between the serving thread, which closes the socket, and whoever calls dropConnections().
// The mutex keeps drop() from shutting down a descriptor number that was closed and then reused by
// the system for something else.
struct FakeEthNode::Conn {
  int fd = -1;
  std::mutex mu;
  bool closed = false;
  // Polled by serveHttp() while it withholds an answer, when there is no blocking read to wake.
  std::atomic<bool> dropped{false};
  // Wakes the serving thread's blocking read; the fd stays owned by that thread.
  void drop() {
    std::lock_guard lock(mu);
    dropped = true;
    if (!closed) ::shutdown(fd, SHUT_RDWR);
  }
  // Each serving function must call this before it closes its socket; afterwards drop() leaves the
  // descriptor alone.
  void markClosed() {
    std::lock_guard lock(mu);
    closed = true;
  }
};

// The socket is bound and listening before the acceptor starts, so address() is usable once the
// constructor returns, and an early client waits in the backlog.
FakeEthNode::FakeEthNode(Kind kind, Handler handler) : kind_(kind), handler_(std::move(handler)) {
  if (kind_ == Kind::Ipc) {
    char tmpl[] = "/tmp/fake-eth.XXXXXX";
    // mkdtemp fills in the X characters in place, so the template must be a writable array. The
    // fresh directory keeps nodes running side by side from binding the same path.
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/node.ipc";
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      throw std::runtime_error("bind failed");
    }
  } else {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below reads the chosen port back for address().
    sa.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      throw std::runtime_error("bind failed");
    }
    socklen_t len = sizeof(sa);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  if (::listen(listenFd_, 64) != 0) throw std::runtime_error("listen failed");
  // Started in the body, when the members declared after acceptor_ are constructed too, since the
  // loop uses them.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeEthNode::~FakeEthNode() {
  // Set before the shutdown, so that when accept fails the loop sees the flag and returns instead
  // of trying again.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  // With the acceptor joined no connection can be added any more, so this reaches all that are
  // left.
  dropConnections();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Moved out under the lock but joined without it: a serving thread may still need mu_ to
    // finish, and joining while holding it would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (kind_ == Kind::Ipc) {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
}

std::string FakeEthNode::address() const {
  switch (kind_) {
    case Kind::Http: return "http://127.0.0.1:" + std::to_string(port_);
    case Kind::Ws: return "ws://127.0.0.1:" + std::to_string(port_);
    case Kind::Ipc: return path_;
  }
  return "";
}

// An element already being answered keeps the handler it copied. An empty handler brings back the
// stored results and the height.
void FakeEthNode::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeEthNode::setHeight(std::uint64_t height) {
  std::lock_guard lock(mu_);
  height_ = height;
}

void FakeEthNode::setResult(const std::string& method, Json result) {
  std::lock_guard lock(mu_);
  results_[method] = std::move(result);
}

void FakeEthNode::setHttpStatus(int status, std::string reason, std::string body) {
  std::lock_guard lock(mu_);
  httpStatus_ = std::make_tuple(status, std::move(reason), std::move(body));
}

// Answers still held from an earlier call are discarded unsent. Passing 0 turns holding off.
void FakeEthNode::holdAndReverse(std::size_t n) {
  std::lock_guard lock(mu_);
  holdN_ = n;
  held_.clear();
}

std::vector<std::string> FakeEthNode::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::map<std::string, std::string>> FakeEthNode::headers() const {
  std::lock_guard lock(mu_);
  return headers_;
}

// conns_ also keeps finished connections; drop() skips the shutdown for those.
void FakeEthNode::dropConnections() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns = conns_;
  }
  for (auto& c : conns) c->drop();
}

// The id is echoed with its JSON type unchanged. A request without one, or one that is not an
// object, gets a null id.
std::string FakeEthNode::reply(const Json& request, const Json& result) {
  Json r;
  r["jsonrpc"] = "2.0";
  r["id"] = request.contains("id") ? request["id"] : Json();
  r["result"] = result;
  return r.dump();
}

std::string FakeEthNode::errorReply(const Json& request, int code, const std::string& message) {
  Json r;
  r["jsonrpc"] = "2.0";
  r["id"] = request.contains("id") ? request["id"] : Json();
  r["error"] = {{"code", code}, {"message", message}};
  return r.dump();
}

// With status 200 the text goes out through answer() like a normal reply. With another status
// serveHttp() sends it itself; Ws and Ipc use neither status nor reason.
void FakeEthNode::refuseBatches(std::string answer, int httpStatus, std::string reason) {
  std::lock_guard lock(mu_);
  batchRefusal_ = std::make_tuple(httpStatus, std::move(reason), std::move(answer));
}

// Returns the texts to send now. An empty list means that the request gets no answer or that its
// answer is being held.
std::vector<std::string> FakeEthNode::answer(const std::string& text) {
  // With exceptions off, bad JSON becomes a discarded value, neither array nor object, which
  // without a handler ends in the error reply.
  Json req = Json::parse(text, nullptr, false);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(text);
    if (req.is_array() && batchRefusal_) return {std::get<2>(*batchRefusal_)};
  }
  std::optional<std::string> out;
  if (req.is_array()) {
    std::string joined;
    // Elements 1, 2, 3 come back as [r3,r2,r1]. Unanswered elements are left out, so a batch with
    // none answered still gets an empty array.
    for (auto it = req.rbegin(); it != req.rend(); ++it) {
      auto one = answerOne(*it);
      if (!one) continue;
      joined += (joined.empty() ? "" : ",") + *one;
    }
    out = "[" + joined + "]";
  } else {
    out = answerOne(req);
  }
  if (!out) return {};
  // Locked only now because answerOne() takes mu_ itself and the mutex is not recursive.
  std::lock_guard lock(mu_);
  if (holdN_ == 0) return {*out};
  held_.push_back(*out);
  // With holdN_ at 3, the first two answers return nothing and the third releases a3, a2, a1 to
  // the connection that brought it. Unanswered requests do not count, and after the release
  // holding is off.
  if (held_.size() < holdN_) return {};
  std::vector<std::string> release(held_.rbegin(), held_.rend());
  held_.clear();
  holdN_ = 0;
  return release;
}

// The order is handler, stored result, height for eth_blockNumber, then the error. A handler's
// nullopt is final and does not fall through to the stored results.
std::optional<std::string> FakeEthNode::answerOne(const Json& req) {
  Handler handler;
  std::uint64_t height;
  std::optional<Json> result;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and used after it, so a slow handler does not stall other connections
    // or the test.
    handler = handler_;
    height = height_;
    if (req.is_object() && req.contains("method") && req["method"].is_string()) {
      auto it = results_.find(req["method"].get<std::string>());
      if (it != results_.end()) result = it->second;
    }
  }
  std::optional<std::string> out;
  if (handler) {
    out = handler(req);
  } else if (result) {
    out = reply(req, *result);
  } else if (req.is_object() && req.value("method", "") == "eth_blockNumber") {
    out = reply(req, eth::quantityText(height));
  } else {
    out = errorReply(req, -32601, "the method does not exist/is not available");
  }
  return out;
}

void FakeEthNode::acceptLoop() {
  for (;;) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Catches a connection that came in as the node was stopping; it has no serving thread, so it
    // is closed directly.
    if (stopping_) {
      ::close(fd);
      return;
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    ++accepted_;
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    // The captured pointer keeps the Conn alive for the thread, and the destructor's join keeps
    // the node alive. open_ is raised on the new thread, so connectionsOpen() can lag behind
    // connectionsAccepted().
    threads_.emplace_back([this, c] {
      ++open_;
      switch (kind_) {
        case Kind::Http: serveHttp(c); break;
        case Kind::Ws: serveWs(c); break;
        case Kind::Ipc: serveIpc(c); break;
      }
      --open_;
    });
  }
}

void FakeEthNode::serveHttp(std::shared_ptr<Conn> c) {
  asio::io_context io;
  tcp::socket sock(io);
  // The socket takes over the descriptor and will close it. The io_context is never run, since the
  // calls made on the socket are blocking ones.
  sock.assign(tcp::v4(), c->fd);
  // Kept across requests, because a read may take in bytes of the next one.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(sock, buf, req, ec);
    if (ec) break;
    {
      std::lock_guard lock(mu_);
      std::map<std::string, std::string> h;
      h["method"] = std::string(req.method_string());
      h["target"] = std::string(req.target());
      // Absent headers get no entry, so a test can tell a missing header from an empty one.
      for (const char* name : {"authorization", "content-type", "accept"}) {
        auto it = req.find(name);
        if (it != req.end()) h[name] = std::string(it->value());
      }
      headers_.push_back(std::move(h));
    }
    std::optional<std::tuple<int, std::string, std::string>> status;
    {
      std::lock_guard lock(mu_);
      status = httpStatus_;
      const bool batch = !req.body().empty() && req.body().front() == '[';
      // A status from setHttpStatus() wins over a batch refusal. A refusal with 200 is left to
      // answer().
      if (!status && batch && batchRefusal_ && std::get<0>(*batchRefusal_) != 200) {
        status = batchRefusal_;
      }
    }
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::content_type, "application/json");
    if (status) {
      std::lock_guard lock(mu_);
      // answer() is not called on this path, so the request is recorded here.
      requests_.push_back(req.body());
      res.result(std::get<0>(*status));
      res.reason(std::get<1>(*status));
      res.body() = std::get<2>(*status);
    } else {
      auto answers = answer(req.body());
      if (answers.empty()) {
        // No answer: hold the request until the client gives up or the node stops.
        while (!stopping_ && !c->dropped) {
          char probe;
          // Peeking leaves data in place for a later read. Zero means the peer closed; -1 means
          // that nothing has arrived and the wait goes on.
          if (::recv(c->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        break;
      }
      res.result(http::status::ok);
      res.body() = answers.front();
    }
    // Sets the length header from the body, so it must follow the body's assignment.
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  c->markClosed();
  // The peer may be gone already; passing an error code keeps these calls from throwing.
  beast::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

void FakeEthNode::serveWs(std::shared_ptr<Conn> c) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.assign(tcp::v4(), c->fd);
  websocket::stream<tcp::socket> ws(std::move(sock));
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> up;
  // The upgrade request is read separately, so its target and authorization can be recorded before
  // accept() completes the handshake.
  http::read(ws.next_layer(), buf, up, ec);
  if (!ec) {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> h;
    h["target"] = std::string(up.target());
    auto it = up.find(http::field::authorization);
    if (it != up.end()) h["authorization"] = std::string(it->value());
    headers_.push_back(std::move(h));
  }
  if (!ec) ws.accept(up, ec);
  if (!ec) {
    // Runs inside ws.read() on this thread, so pings are counted while the loop is reading.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
    });
    for (;;) {
      beast::flat_buffer msg;
      ws.read(msg, ec);
      if (ec) break;
      // An empty list writes nothing and the loop reads on, so unlike Http a withheld answer
      // leaves the connection usable.
      for (const auto& a : answer(beast::buffers_to_string(msg.data()))) {
        ws.text(true);
        ws.write(asio::buffer(a), ec);
        if (ec) break;
      }
      if (ec) break;
    }
  }
  c->markClosed();
  beast::error_code ignored;
  ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws.next_layer().close(ignored);
}

void FakeEthNode::serveIpc(std::shared_ptr<Conn> c) {
  using Local = asio::local::stream_protocol;
  asio::io_context io;
  Local::socket sock(io);
  sock.assign(Local(), c->fd);
  // Lives outside the loop because a read can end in the middle of a JSON value.
  eth::JsonStreamSplitter splitter;
  char buf[4096];
  for (;;) {
    beast::error_code ec;
    std::size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    std::vector<std::string> out;
    Status st = splitter.feed(std::string_view(buf, n), [&](std::string_view v) {
      // Answers are collected here and written after feed() returns.
      for (auto& a : answer(std::string(v))) out.push_back(std::move(a));
    });
    if (!st) break;
    // Written in small pieces, so the client must put values together across reads.
    std::string all;
    for (auto& a : out) all += a;
    // A 16-byte answer goes out as 7, 7 and 2 bytes.
    for (std::size_t i = 0; i < all.size() && !ec; i += 7) {
      asio::write(sock, asio::buffer(all.data() + i, std::min<std::size_t>(7, all.size() - i)), ec);
    }
    if (ec) break;
  }
  c->markClosed();
  beast::error_code ignored;
  sock.shutdown(Local::socket::shutdown_both, ignored);
  sock.close(ignored);
}

FakeEthNode::Handler relayTo(std::string url,
                             std::function<bool(const FakeEthNode::Json& request)> withhold) {
  return [url = std::move(url), withhold = std::move(withhold)](
             const FakeEthNode::Json& req) -> std::optional<std::string> {
    if (!req.is_object()) return std::nullopt;
    // Checked before forwarding, so the node at the url never sees a withheld request.
    if (withhold && withhold(req)) return std::nullopt;
    // Dumping and parsing again converts from the ordered JSON type to the plain one. Missing
    // params become an empty array.
    auto params =
        nlohmann::json::parse(req.contains("params") ? req.at("params").dump() : std::string("[]"));
    // The caller's id is not passed along, so it is put back into the reply below.
    auto r = jsonRpc(url, req.value("method", ""), params);
    nlohmann::json out = {
        {"jsonrpc", "2.0"},
        {"id", nlohmann::json::parse(req.contains("id") ? req.at("id").dump() : "null")}};
    if (r) {
      out["result"] = *r;
    } else {
      // Every failure goes out with this one code; only the message tells them apart.
      out["error"] = {{"code", -32000}, {"message", r.error().message()}};
    }
    return out.dump();
  };
}

}  // namespace corvane::testsupport
