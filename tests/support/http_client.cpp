/*
 * Opens one loopback connection per request, sends the text unchanged and collects bytes until the
 * peer ends the connection or stays silent too long. A separate parser splits the collected text
 * into status, headers and body, and the GET helper chains the two.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace corvane::testsupport {

RawExchange exchangeRaw(int port, const std::string& request, std::chrono::milliseconds wait) {
  RawExchange out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  out.connected = true;
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before the whole request arrived
    sent += static_cast<std::size_t>(n);
  }
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts afresh for every chunk: with 1 s, a server sending a byte each 900 ms keeps
    // the loop going.
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;  // an orderly close or a reset both end the exchange
      break;
    }
    out.received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<HttpReply> parseHttpReply(const std::string& raw) {
  auto headEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos) return std::nullopt;
  HttpReply reply;
  auto lineEnd = raw.find("\r\n");
  auto sp = raw.find(' ');
  // A space beyond the first line belongs to a header, not to the status line.
  if (sp == std::string::npos || sp > lineEnd) return std::nullopt;
  try {
    // In "HTTP/1.1 200 OK" the first space is at index 8, so characters 9 to 11 give 200; stoi
    // throws when no number starts there.
    reply.status = std::stoi(raw.substr(sp + 1, 3));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::size_t pos = lineEnd + 2;
  // With no headers, `lineEnd` equals `headEnd` and the loop is skipped. Otherwise the last
  // header's line break is the one at `headEnd`, so `end` is found.
  while (pos < headEnd) {
    auto end = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps its last value.
    reply.headers[name] = value;
  }
  reply.body = raw.substr(headEnd + 4);
  return reply;
}

std::optional<HttpReply> httpGet(int port, const std::string& path) {
  auto ex = exchangeRaw(
      port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (!ex.connected) return std::nullopt;
  return parseHttpReply(ex.received);
}

}  // namespace corvane::testsupport
