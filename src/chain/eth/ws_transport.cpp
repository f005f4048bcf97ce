/*
 * Carries JSON-RPC text over a WebSocket for the shared connection logic in the base class.
 * Dialing is a chain of callbacks on the io_ thread: resolve, TCP connect, a CONNECT tunnel if
 * there is a proxy, TLS for wss, then the upgrade; a step that fails ends the chain by reporting
 * through done_. Once up, a read loop hands messages to received() while timers send pings and
 * watch for pongs, and trouble in either goes to failed(). The transport calls the factory again
 * whenever it has to reopen.
 */
#include "chain/eth/ws_transport.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

#include "chain/eth/client.h"
#include "chain/eth/stream_transport.h"

namespace corvane::eth {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// 64 MiB. A larger message ends the read with an error, which breaks the connection and fails the
// calls waiting on it.
constexpr std::size_t kMaxMessage = 64u << 20;

template <bool Tls>
class WsConnection : public Connection {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  WsConnection(NodeAddress a, std::optional<WsProxy> proxy, WsOptions opt)
      : a_(std::move(a)),
        proxy_(std::move(proxy)),
        opt_(opt),
        redacted_(redactedUrl(a_.urlWithoutUserInfo())),
        ssl_(asio::ssl::context::tls_client),
        resolver_(io_),
        ws_(makeStream()),
        pingTimer_(io_),
        pongTimer_(io_) {}
  // Must happen here, not in the base destructor: the handlers use this class's members and stop()
  // reaches the virtual closeSocket(), so the thread has to be joined while both still exist.
  ~WsConnection() override { stop("client is closed"); }

 protected:
  void startConnect(std::function<void(Status)> done) override {
    done_ = std::move(done);
    // With a proxy only the proxy's name is resolved here; the node's name travels in the CONNECT
    // line.
    const std::string& host = proxy_ ? proxy_->host : a_.host;
    std::string port = proxy_ ? proxy_->port : std::to_string(a_.port);
    resolver_.async_resolve(host, port, [this](error_code ec, tcp::resolver::results_type r) {
      if (ec) return dialFailed("resolve", ec);
      beast::get_lowest_layer(*ws_).async_connect(r, [this](error_code ec, const tcp::endpoint&) {
        if (ec) return dialFailed("connect", ec);
        if (proxy_) {
          tunnel();
        } else {
          secure();
        }
      });
    });
  }

  void startWrite(const std::string& message, std::function<void(Status)> done) override {
    ws_->text(true);
    // The buffer only points at the message, so the caller must keep it alive until `done` runs;
    // the base class does so by popping its queue in that callback.
    ws_->async_write(asio::buffer(message), [done](error_code ec, std::size_t) {
      if (ec) {
        done(fail("websocket write: " + ec.message()));
      } else {
        done({});
      }
    });
  }

  // Ends the pending operations at once, without a WebSocket close handshake, which a silent node
  // could hold up. The shutdown error is ignored because the socket may never have connected.
  void closeSocket() override {
    error_code ignored;
    resolver_.cancel();
    pingTimer_.cancel();
    pongTimer_.cancel();
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).close();
  }

  void onSend() override { armPing(); }

 private:
  std::unique_ptr<websocket::stream<Next>> makeStream() {
    if constexpr (Tls) {
      // Without these default roots, the peer verification set in secure() would have nothing to
      // check a certificate against.
      ssl_.set_default_verify_paths();
      return std::make_unique<websocket::stream<Next>>(io_, ssl_);
    } else {
      return std::make_unique<websocket::stream<Next>>(io_);
    }
  }

  void dialFailed(const char* step, error_code ec) {
    done_(fail("websocket dial " + redacted_ + ": " + step + ": " + ec.message()));
  }

  // HTTP CONNECT through the proxy; the WebSocket (and TLS) then run inside the tunnel.
  void tunnel() {
    // An IPv6 host needs brackets to keep its colons apart from the port: ::1 with port 8546
    // becomes [::1]:8546.
    std::string authority = a_.ipv6 ? "[" + a_.host + "]" : a_.host;
    authority += ":" + std::to_string(a_.port);
    connectRequest_ = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy_->authorization)
      connectRequest_ += "Proxy-Authorization: " + *proxy_->authorization + "\r\n";
    connectRequest_ += "\r\n";
    auto& tcpStream = beast::get_lowest_layer(*ws_);
    asio::async_write(tcpStream, asio::buffer(connectRequest_), [this](error_code ec, std::size_t) {
      if (ec) return dialFailed("proxy", ec);
      proxyParser_.emplace();
      proxyParser_->skip(true);  // the answer to CONNECT has no body
      http::async_read(beast::get_lowest_layer(*ws_), proxyBuf_, *proxyParser_,
                       [this](error_code ec, std::size_t) {
                         if (ec) return dialFailed("proxy", ec);
                         auto status = proxyParser_->get().result_int();
                         // Bytes left after the header also fail the dial: TLS or the WebSocket
                         // reads straight from the socket next and would never see what proxyBuf_
                         // already took.
                         if (status < 200 || status > 299 || proxyBuf_.size() != 0) {
                           done_(fail("websocket dial " + redacted_ + ": proxy answered " +
                                      std::to_string(status)));
                           return;
                         }
                         secure();
                       });
    });
  }

  void secure() {
    if constexpr (Tls) {
      auto& s = ws_->next_layer();
      // The server name goes out in the first handshake message, so it is set before the
      // handshake. It and the certificate check use the node's host, even through a proxy.
      if (!SSL_set_tlsext_host_name(s.native_handle(), a_.host.c_str())) {
        return dialFailed("tls", error_code(static_cast<int>(::ERR_get_error()),
                                            asio::error::get_ssl_category()));
      }
      s.set_verify_mode(asio::ssl::verify_peer);
      s.set_verify_callback(asio::ssl::host_name_verification(a_.host));
      s.async_handshake(asio::ssl::stream_base::client, [this](error_code ec) {
        if (ec) return dialFailed("tls", ec);
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    // Beast's suggested client settings limit the handshake but set no idle timeout, so noticing a
    // silent node is left to armPing().
    ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws_->read_message_max(kMaxMessage);
    std::optional<std::string> auth;
    if (a_.hasUserInfo()) auth = basicAuthorization(a_.user, a_.password.value_or(""));
    ws_->set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
      req.set(http::field::user_agent, "corvane");
      if (auth) req.set(http::field::authorization, *auth);
    }));
    // Beast calls this only while a read is in progress, so pongs are noticed thanks to readMore()
    // keeping one pending.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        awaitingPong_ = false;
        pongTimer_.cancel();
      }
    });
    ws_->async_handshake(a_.hostHeader(), a_.target, [this](error_code ec) {
      if (ec) return dialFailed("handshake", ec);
      done_({});
      armPing();
      readMore();
    });
  }

  void readMore() {
    ws_->async_read(readBuf_, [this](error_code ec, std::size_t) {
      if (ec) {
        failed(ec == websocket::error::closed ? std::string("websocket: closed by the node")
                                              : "websocket read: " + ec.message());
        return;
      }
      std::string message = beast::buffers_to_string(readBuf_.data());
      // The buffer appends, so without this the next message would arrive glued to this one.
      readBuf_.consume(readBuf_.size());
      received(message);
      // received() may itself have broken the connection, on a message it could not parse.
      if (!broken()) readMore();
    });
  }

  void armPing() {
    // Setting a new expiry cancels the wait before it, whose handler then returns on its error
    // code. With a 30 s interval, a request at 10 s moves the ping from 30 s to 40 s.
    pingTimer_.expires_after(opt_.pingInterval);
    pingTimer_.async_wait([this](error_code ec) {
      if (ec || broken()) return;
      // One ping at a time: the next goes out only after the pong of the last one.
      if (!awaitingPong_) {
        awaitingPong_ = true;
        // Beast allows a ping alongside a text write, so it bypasses the message queue.
        ws_->async_ping({}, [this](error_code ec) {
          if (ec) failed("websocket ping: " + ec.message());
        });
        // With the defaults, a node that goes quiet is pinged after 30 s and given up 30 s later;
        // a pong cancels this timer, and the cancelled wait does nothing.
        pongTimer_.expires_after(opt_.pongTimeout);
        pongTimer_.async_wait([this](error_code ec) {
          if (!ec) failed("websocket: no pong from the node");
        });
      }
      armPing();
    });
  }

  NodeAddress a_;
  std::optional<WsProxy> proxy_;
  WsOptions opt_;
  std::string redacted_;
  // Declared before ws_ because members are initialized in this order and makeStream() builds the
  // stream from it.
  asio::ssl::context ssl_;
  tcp::resolver resolver_;
  std::unique_ptr<websocket::stream<Next>> ws_;
  asio::steady_timer pingTimer_;
  asio::steady_timer pongTimer_;
  beast::flat_buffer readBuf_;
  std::string connectRequest_;
  beast::flat_buffer proxyBuf_;
  std::optional<http::response_parser<http::empty_body>> proxyParser_;
  std::function<void(Status)> done_;
  bool awaitingPong_ = false;
};

}  // namespace

Result<std::unique_ptr<JsonRpcTransport>> dialWsTransport(const NodeAddress& address,
                                                          WsOptions options) {
  auto proxy = wsProxyFor(address);
  if (!proxy) return proxy.error();
  StreamTransport::Factory factory;
  if (address.tls) {
    // Captured by value: the transport keeps the factory for later reopening, after `address` may
    // be gone. The proxy is looked up once and reused.
    factory = [address, p = *proxy, options] {
      return std::make_unique<WsConnection<true>>(address, p, options);
    };
  } else {
    factory = [address, p = *proxy, options] {
      return std::make_unique<WsConnection<false>>(address, p, options);
    };
  }
  auto t = std::make_unique<StreamTransport>(std::move(factory), options.dialLimit);
  Status st = t->dial();
  if (!st) return st.error();
  return std::unique_ptr<JsonRpcTransport>(std::move(t));
}

}  // namespace corvane::eth
