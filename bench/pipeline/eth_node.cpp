// An instant Ethereum JSON-RPC node for the pipeline benchmark: HTTP/1.1 with keep-alive,
// answering each of the six methods Corvane calls with a fixed valid value, alone or in
// a batch (an array of requests, answered as one array). Several
// worker threads, each with its own epoll set, so that the node stays far from
// saturation while Corvane is measured.
//
//   corvane-bench-ethnode [--listen 127.0.0.1:0] [--threads 4] [--trace FILE]
//
// Prints "listening on HOST:PORT" when ready. SIGUSR1 writes the trace, SIGTERM ends it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "peer_common.h"

namespace corvane::bench {
namespace {

// `result` is pasted into the answer without escaping, so a string value has to carry its own
// quotes.
struct Method {
  const char* name;
  std::string result;  // JSON text of the result member
};

// Two digits per byte: 32 bytes give 64 zeros after the 0x, the length of a hash.
std::string hexZeros(std::size_t bytes) { return "\"0x" + std::string(bytes * 2, '0') + "\""; }

// Built once, on first use, and never changed afterwards. Worker threads can therefore read it
// without a lock, and the pointers that answerOne hands out stay valid until the process ends.
const std::vector<Method>& methods() {
  static const std::vector<Method> table = [] {
    const std::string hash = hexZeros(32);
    // The block's number is the one eth_blockNumber answers, so the two methods agree about the
    // head of the chain.
    std::string block =
        "{\"parentHash\":" + hash + ",\"sha3Uncles\":" + hash +
        ",\"miner\":\"0x0000000000000000000000000000000000000000\"" + ",\"stateRoot\":" + hash +
        ",\"transactionsRoot\":" + hash + ",\"receiptsRoot\":" + hash +
        ",\"logsBloom\":" + hexZeros(256) + ",\"difficulty\":\"0x0\",\"number\":\"0x1312d00\"" +
        ",\"gasLimit\":\"0x1c9c380\",\"gasUsed\":\"0x0\"" +
        ",\"timestamp\":\"0x6553f100\",\"extraData\":\"0x\"" + ",\"mixHash\":" + hash +
        ",\"nonce\":\"0x0000000000000000\"" + ",\"baseFeePerGas\":\"0x3b9aca00\",\"hash\":" + hash +
        ",\"transactions\":[],\"uncles\":[]}";
    return std::vector<Method>{
        {"eth_blockNumber", "\"0x1312d00\""},
        {"eth_getBlockByNumber", block},
        {"eth_maxPriorityFeePerGas", "\"0x3b9aca00\""},
        {"eth_estimateGas", "\"0xfde8\""},
        {"eth_getTransactionCount", "\"0x7\""},
        {"eth_sendRawTransaction",
         "\"0x1111111111111111111111111111111111111111111111111111111111111111\""},
    };
  }();
  return table;
}

// The text after `"key":` up to the next ',' or '}' (numbers), or the quoted value.
std::string_view jsonMember(std::string_view body, std::string_view key) {
  // This is a text search, not a parser: the first `"key":` counts, at whatever depth it stands,
  // and no space may come before the colon. With key "id", the text {"id":7,"method":"x"} gives 7.
  // The result is a view into `body` and lives only as long as that does.
  std::string pattern = "\"" + std::string(key) + "\":";
  auto at = body.find(pattern);
  if (at == std::string_view::npos) return {};
  std::size_t i = at + pattern.size();
  while (i < body.size() && body[i] == ' ') ++i;
  if (i < body.size() && body[i] == '"') {
    auto end = body.find('"', i + 1);
    if (end == std::string_view::npos) return {};
    return body.substr(i + 1, end - i - 1);
  }
  std::size_t end = i;
  while (end < body.size() && body[end] != ',' && body[end] != '}') ++end;
  return body.substr(i, end - i);
}

// Appends the response object to `request` (one compact request object); the method
// answered, or null for an unknown one.
const Method* answerOne(std::string_view request, std::string& out) {
  std::string_view id = jsonMember(request, "id");
  std::string_view method = jsonMember(request, "method");
  const Method* m = nullptr;
  for (const auto& candidate : methods()) {
    if (method == candidate.name) m = &candidate;
  }
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  out.append(id.empty() ? std::string_view("null") : id);
  if (m != nullptr) {
    out += ",\"result\":";
    out += m->result;
  } else {
    // -32601 is JSON-RPC's code for a method that was not found.
    out += ",\"error\":{\"code\":-32601,\"message\":\"the method does not exist\"}";
  }
  out += '}';
  return m;
}

// The top-level objects of a batch array, by brace depth (strings skipped).
std::vector<std::string_view> batchObjects(std::string_view body) {
  std::vector<std::string_view> out;
  int depth = 0;
  bool inString = false;
  bool escape = false;
  std::size_t start = 0;
  // Starts at 1 because serve() has already seen the '[' at 0. For [{"a":{"b":1}},{"c":2}] the
  // depth goes 1, 2, 1, 0 over the first object, so the inner braces do not split it, and two
  // views come back.
  for (std::size_t i = 1; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string.
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{') {
      if (depth++ == 0) start = i;
    } else if (c == '}') {
      if (--depth == 0) out.push_back(body.substr(start, i - start + 1));
    }
  }
  return out;
}

bool headerIs(std::string_view headers, std::string_view name, std::string_view value) {
  std::size_t pos = 0;
  // Each header line is looked for after a line break, which passes over the request line. The
  // text ends before the blank line, so the last header has no break behind it and is taken to the
  // end.
  while ((pos = headers.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    if (headers.size() - pos < name.size() + 1) return false;
    if (strncasecmp(headers.data() + pos, name.data(), name.size()) == 0 &&
        headers[pos + name.size()] == ':') {
      auto line = headers.substr(pos + name.size() + 1);
      line = line.substr(0, line.find("\r\n"));
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      return line.size() == value.size() &&
             strncasecmp(line.data(), value.data(), value.size()) == 0;
    }
  }
  return false;
}

long contentLength(std::string_view headers) {
  static constexpr std::string_view kName = "content-length:";
  for (std::size_t pos = 0; (pos = headers.find("\r\n", pos)) != std::string_view::npos;) {
    pos += 2;
    if (headers.size() - pos >= kName.size() &&
        strncasecmp(headers.data() + pos, kName.data(), kName.size()) == 0) {
      // The view is part of the connection's std::string, whose text goes on with a line break and
      // ends in a null, so strtol stops at the end of the digits.
      return std::strtol(headers.data() + pos + kName.size(), nullptr, 10);
    }
  }
  return 0;
}

// Made by Worker::add, carried as a pointer in the epoll event, and deleted by Worker::run when
// the connection closes. `continued` notes that the current request has already had its 100
// Continue.
struct Conn {
  int fd;
  std::string in;
  bool continued = false;
};

// A connection stays with one worker for life. The accepting thread calls add() while run() waits
// in another thread, which epoll allows; once registered, a Conn is touched by run() alone, so it
// needs no lock.
class Worker {
 public:
  explicit Worker(Trace& trace) : trace_(trace), ep_(epoll_create1(EPOLL_CLOEXEC)) {}

  void add(int fd) {
    auto c = new Conn{fd, {}, false};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    // After a successful registration add() must not use `c` again: the worker may already have
    // served and deleted it.
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      delete c;
    }
  }

  void run() {
    epoll_event evs[64];
    char buf[16384];
    for (;;) {
      int n = epoll_wait(ep_, evs, 64, -1);
      // An interrupted wait returns -1, and the loop body is then skipped. A descriptor shows up
      // at most once per wait, so deleting its Conn leaves no second event pointing at it.
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Conn*>(evs[i].data.ptr);
        bool open = true;
        for (;;) {
          // Accepted sockets are blocking, so the flag is what keeps one idle connection from
          // stalling the others of this worker.
          ssize_t got = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0) {
            c->in.append(buf, static_cast<std::size_t>(got));
            // A short read means the socket is drained for now. Ending here saves a further call,
            // and the level-triggered epoll set reports the socket again if more arrives.
            if (static_cast<std::size_t>(got) < sizeof buf) break;
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got < 0 && errno == EINTR) continue;
          open = false;
          break;
        }
        if (open) open = serve(*c);
        if (!open) {
          epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
          ::close(c->fd);
          delete c;
        }
      }
    }
  }

 private:
  // Answers every complete request in the buffer; false when the connection must close.
  bool serve(Conn& c) {
    for (;;) {
      auto end = c.in.find("\r\n\r\n");
      // The headers are still incomplete: wait for more, but give up once 1 MiB has come without a
      // blank line.
      if (end == std::string::npos) return c.in.size() < (1 << 20);
      std::string_view headers(c.in.data(), end);
      long length = contentLength(headers);
      if (length < 0 || length > (64 << 20)) return false;
      std::size_t total = end + 4 + static_cast<std::size_t>(length);
      if (c.in.size() < total) {
        // A client that sent this header may hold back its body until it hears the interim answer,
        // which must go out only once per request.
        if (!c.continued && headerIs(headers, "expect", "100-continue")) {
          c.continued = true;
          if (!sendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
        }
        return true;
      }
      // The clock starts when the request is complete in the buffer, not at its first byte.
      const std::int64_t arrive = monoNs();
      std::string_view body(c.in.data() + end + 4, static_cast<std::size_t>(length));
      std::string answer;
      std::vector<const Method*> answered;
      if (!body.empty() && body.front() == '[') {
        answer += '[';
        for (std::string_view request : batchObjects(body)) {
          if (answer.size() > 1) answer += ',';
          answered.push_back(answerOne(request, answer));
        }
        answer += ']';
      } else {
        answered.push_back(answerOne(body, answer));
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
      out += std::to_string(answer.size());
      out += "\r\n\r\n";
      out += answer;
      // `leave` is taken after the send, and each call of a batch is recorded with the same two
      // times.
      bool sent = sendAll(c.fd, out);
      const std::int64_t leave = monoNs();
      for (const Method* m : answered)
        trace_.record(m != nullptr ? m->name : "unknown", arrive, leave);
      if (!sent) return false;
      // `headers` and `body` point into this buffer and are dead from here on. Whatever remains is
      // the start of a pipelined request, which the loop takes up next.
      c.in.erase(0, total);
      c.continued = false;
    }
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // Writing to a closed connection would otherwise raise SIGPIPE and end the whole node.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Answers are small; a full socket buffer only happens to a reader that stopped.
        usleep(100);
        continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  Trace& trace_;
  int ep_;
};

int run(int argc, char** argv) {
  const std::string listen = argOf(argc, argv, "--listen", "127.0.0.1:0");
  // At least one worker is needed, as the accept loop takes a remainder by their number.
  const int threads = std::max(1, std::stoi(argOf(argc, argv, "--threads", "4")));
  Trace trace(argOf(argc, argv, "--trace", ""));
  auto signals = signalThread([&] { trace.dump("eth"); }, [] { _exit(0); });
  signals.detach();

  auto colon = listen.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))));
  if (inet_pton(AF_INET, listen.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "ethnode: bad listen address %s\n", listen.c_str());
    return 2;
  }
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1024) != 0) {
    std::fprintf(stderr, "ethnode: cannot listen on %s: %s\n", listen.c_str(), strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks a free port; this reads back the real one for the line printed
  // below.
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The threads keep plain pointers to their workers, so each worker lives on the heap, where
  // growth of the vector does not move it.
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads; ++i) {
    workers.push_back(std::make_unique<Worker>(trace));
    std::thread([w = workers.back().get()] { w->run(); }).detach();
  }
  std::printf("listening on %s:%d\n", listen.substr(0, colon).c_str(), ntohs(addr.sin_port));
  // Output to a pipe is fully buffered, so a runner waiting for this line would not see it without
  // the flush.
  std::fflush(stdout);
  for (std::size_t next = 0;; ++next) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return 1;
    }
    // Turns off Nagle's algorithm, which could hold a small answer back and add to the measured
    // latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Connections are dealt out in turn: with 4 workers, the fifth goes to the first worker again.
    workers[next % workers.size()]->add(fd);
  }
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) { return corvane::bench::run(argc, argv); }
