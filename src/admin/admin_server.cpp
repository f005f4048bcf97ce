#include "admin/admin_server.h"

#include <CivetServer.h>
#include <arpa/inet.h>
#include <civetweb.h>
#include <prometheus/exposer.h>

#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

namespace corvane::admin {

namespace {

// civetweb calls begin_request with nothing but the connection; the Exposer owns the
// civetweb server and gives no way to attach our state to it. The request's server port
// finds the listener: two listeners cannot share a port (civetweb never sets
// SO_REUSEPORT).
std::mutex registryMu;
std::map<int, const AdminServer*>& registry() {
  static std::map<int, const AdminServer*> servers;
  return servers;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

int send(mg_connection* conn, const AdminServer::Reply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
                     "Content-Length: " +
                     std::to_string(reply.body.size()) + "\r\n";
  if (!reply.allow.empty()) head += "Allow: " + reply.allow + "\r\n";
  head += "Connection: close\r\n\r\n";
  mg_write(conn, head.data(), head.size());
  mg_write(conn, reply.body.data(), reply.body.size());
  return reply.status;
}

int beginRequest(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  if (info == nullptr) return 0;
  // civetweb keeps the first MG_MAX_HEADERS headers and drops the rest unseen; a request
  // that may have lost some is refused rather than half read.
  if (info->num_headers >= MG_MAX_HEADERS) {
    return send(conn, {431, "too many header fields\n", {}});
  }
  const std::string method = info->request_method ? info->request_method : "";
  // local_uri is decoded and cleaned of "..", without the query.
  const std::string path = info->local_uri ? info->local_uri : "";
  const AdminServer* server = nullptr;
  {
    std::lock_guard lock(registryMu);
    auto it = registry().find(info->server_port);
    if (it != registry().end()) server = it->second;
  }
  // Starting or stopping: nobody to answer yet.
  if (server == nullptr) return send(conn, {503, "not serving\n", {}});
  // Safe without the lock: the server's destructor stops civetweb, which waits for this
  // request, before any of the server's members go.
  auto reply = server->route(method, path);
  if (reply.status == 0) return 0;
  return send(conn, reply);
}

// civetweb's refusals of requests it cannot read, in our form. A request line civetweb
// does not support (an unknown HTTP version, a method it does not know) is the client's
// error, a 400, not the 5xx civetweb would send (its status line then even echoes the
// client's version text).
int httpError(mg_connection* conn, int status, const char*) {
  if (status == 501 || status == 505) status = 400;
  send(conn, {status, std::to_string(status) + " " + reasonPhrase(status) + "\n", {}});
  return 0;
}

// civetweb's own messages (a refused request, a closed connection) are not log lines of
// ours; the refused client has its 4xx.
int logMessage(const mg_connection*, const char*) { return 1; }

const CivetCallbacks* callbacks() {
  static const CivetCallbacks cb = [] {
    CivetCallbacks c;  // all null
    c.begin_request = beginRequest;
    c.log_message = logMessage;
    c.http_error = httpError;
    return c;
  }();
  return &cb;
}

bool digitsOnly(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<ListenAddress> parseListenAddress(const std::string& text) {
  const auto bad = [&](const std::string& why) {
    return fail("admin listen address \"" + text + "\": " + why);
  };
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return bad("want host:port");
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (!digitsOnly(port) || port.size() > 5 || std::stoi(port) > 65535) {
    return bad("port must be a number from 0 to 65535");
  }
  ListenAddress out;
  out.port = std::stoi(port);
  if (host.empty()) return out;
  if (host.front() == '[' || host.find(':') != std::string::npos) {
    // Debian's civetweb is built without IPv6.
    return bad("IPv6 is not supported here; use an IPv4 address");
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) {
    return bad("host must be an IPv4 address");
  }
  out.host = host;
  return out;
}

AdminServer::Reply AdminServer::route(const std::string& method, const std::string& path) const {
  const bool known = path == "/metrics" || path == "/healthz" || path == "/readyz";
  if (!known) return {404, "not found\n", {}};
  if (method != "GET") return {405, "method not allowed\n", "GET"};
  if (path == "/metrics") return {};
  if (path == "/healthz") return {200, "ok\n", {}};
  if (!readiness_) return {200, "ready\n", {}};
  auto report = readiness_->check();
  return {report.ready ? 200 : 503, report.text(), {}};
}

Result<std::unique_ptr<AdminServer>> AdminServer::start(
    const AdminOptions& options, std::vector<std::weak_ptr<prometheus::Collectable>> collectables,
    std::shared_ptr<const Readiness> readiness) {
  auto addr = parseListenAddress(options.listen);
  if (!addr) return addr.error();
  const std::string ports = addr->host.empty() ? std::to_string(addr->port)
                                               : addr->host + ":" + std::to_string(addr->port);
  std::unique_ptr<AdminServer> self(new AdminServer());
  self->readiness_ = std::move(readiness);
  try {
    self->exposer_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{
            "listening_ports", ports, "num_threads",
            std::to_string(options.threads < 1 ? 1 : options.threads), "request_timeout_ms",
            std::to_string(options.requestTimeout.count()), "enable_keep_alive", "no"},
        callbacks());
    for (const auto& c : collectables) self->exposer_->RegisterCollectable(c);
    auto bound = self->exposer_->GetListeningPorts();
    if (bound.empty()) return fail("admin listener on " + options.listen + ": no port bound");
    self->port_ = bound.front();
  } catch (const std::exception& e) {
    return fail("admin listener on " + options.listen + ": " + e.what());
  }
  self->bound_ = (addr->host.empty() ? std::string("0.0.0.0") : addr->host) + ":" +
                 std::to_string(self->port_);
  {
    std::lock_guard lock(registryMu);
    registry()[self->port_] = self.get();
  }
  return self;
}

AdminServer::~AdminServer() {
  {
    std::lock_guard lock(registryMu);
    auto it = registry().find(port_);
    if (it != registry().end() && it->second == this) registry().erase(it);
  }
  // Stops civetweb and waits for its threads before our members go.
  exposer_.reset();
}

}  // namespace corvane::admin
