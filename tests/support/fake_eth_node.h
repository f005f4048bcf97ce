#pragma once
// An in-process Ethereum JSON-RPC node over HTTP, WebSocket or a Unix socket whose answers
// the test controls. It records what it received so tests can check the request shape.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testsupport {

class FakeEthNode {
 public:
  enum class Kind { Http, Ws, Ipc };
  using Json = nlohmann::ordered_json;
  // Sees each request object; returns the answer text, or nullopt to never answer.
  using Handler = std::function<std::optional<std::string>(const Json& request)>;

  // Listens on 127.0.0.1 on a free port (or a fresh socket path for Ipc). Without a
  // handler it answers from the results set with setResult, and eth_blockNumber with
  // the height.
  explicit FakeEthNode(Kind kind, Handler handler = {});
  ~FakeEthNode();
  FakeEthNode(const FakeEthNode&) = delete;
  FakeEthNode& operator=(const FakeEthNode&) = delete;

  // "http://127.0.0.1:PORT", "ws://127.0.0.1:PORT" or the socket path.
  std::string address() const;
  std::uint16_t port() const { return port_; }

  void setHandler(Handler handler);
  void setHeight(std::uint64_t height);
  void setResult(const std::string& method, Json result);
  // Http: answer every request with this status and body instead.
  void setHttpStatus(int status, std::string reason, std::string body);
  // Ws/Ipc: keep answers back until `n` requests arrived, then send them in reverse
  // order, so that callers can only match them by id.
  void holdAndReverse(std::size_t n);
  // A batch (an array of requests) is answered element by element as above, as one
  // array in reverse order. After this call every batch gets `answer` instead, with
  // `httpStatus` and `reason` over Http.
  void refuseBatches(std::string answer, int httpStatus = 200, std::string reason = "OK");

  // Request texts in arrival order.
  std::vector<std::string> requests() const;
  // Http: the header values of each request ("authorization", "content-type", "accept").
  std::vector<std::map<std::string, std::string>> headers() const;
  int connectionsAccepted() const { return accepted_; }
  int connectionsOpen() const { return open_; }
  int pings() const { return pings_; }
  // Ws/Ipc: breaks every open connection (the node stays up and accepts new ones).
  void dropConnections();

  static std::string reply(const Json& request, const Json& result);
  static std::string errorReply(const Json& request, int code, const std::string& message);

 private:
  struct Conn;
  void acceptLoop();
  void serveHttp(std::shared_ptr<Conn> c);
  void serveWs(std::shared_ptr<Conn> c);
  void serveIpc(std::shared_ptr<Conn> c);
  // The answers to send now for one request (several when a held batch is released).
  std::vector<std::string> answer(const std::string& text);
  std::optional<std::string> answerOne(const Json& req);

  Kind kind_;
  std::uint16_t port_ = 0;
  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  Handler handler_;
  std::uint64_t height_ = 0;
  std::map<std::string, Json> results_;
  std::optional<std::tuple<int, std::string, std::string>> httpStatus_;
  std::optional<std::tuple<int, std::string, std::string>> batchRefusal_;
  std::size_t holdN_ = 0;
  std::vector<std::string> held_;
  std::vector<std::string> requests_;
  std::vector<std::map<std::string, std::string>> headers_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;

  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<int> pings_{0};
};

// Test parameters read by transport name, not as raw bytes.
inline void PrintTo(FakeEthNode::Kind kind, std::ostream* os) {
  *os << (kind == FakeEthNode::Kind::Http ? "http" : kind == FakeEthNode::Kind::Ws ? "ws" : "ipc");
}

// A handler that hands every request on to the node at `url` (anvil, say) and answers
// with what it said, except the requests `withhold` picks: those are never answered, as
// by a node that took a submission and went quiet.
FakeEthNode::Handler relayTo(std::string url,
                             std::function<bool(const FakeEthNode::Json& request)> withhold = {});

}  // namespace corvane::testsupport
