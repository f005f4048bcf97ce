/*
 * Carries JSON-RPC over a Unix-domain stream socket with asynchronous connect, read and write
 * operations. dialIpcTransport gives StreamTransport a factory that builds an IpcConnection for
 * the path, then dials before handing the transport out. Once connected, each read starts the
 * next, and the splitter cuts the bytes into whole JSON values for received().
 */
#include "chain/eth/ipc_transport.h"

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "chain/eth/stream_transport.h"

namespace corvane::eth {

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

class IpcConnection : public Connection {
 public:
  explicit IpcConnection(std::string path) : path_(std::move(path)), socket_(io_) {}
  // Stopping waits for no base destructor, because closeSocket() and the handlers holding `this`
  // use members that are gone by then.
  ~IpcConnection() override { stop("client is closed"); }

 protected:
  void startConnect(std::function<void(Status)> done) override {
    socket_.async_connect(Local::endpoint(path_), [this, done](boost::system::error_code ec) {
      if (ec) {
        done(fail("dial unix " + path_ + ": " + ec.message()));
        return;
      }
      // Reports the connection before the first read starts, so done runs ahead of anything that
      // read delivers.
      done({});
      readMore();
    });
  }

  void startWrite(const std::string& message, std::function<void(Status)> done) override {
    // asio::buffer only refers to the string's bytes, so `message` must stay alive and unchanged
    // until done runs.
    asio::async_write(socket_, asio::buffer(message),
                      [done](boost::system::error_code ec, std::size_t) {
                        if (ec) {
                          done(fail("write unix: " + ec.message()));
                        } else {
                          done({});
                        }
                      });
  }

  void closeSocket() override {
    boost::system::error_code ignored;
    socket_.shutdown(Local::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  void readMore() {
    socket_.async_read_some(
        asio::buffer(buf_), [this](boost::system::error_code ec, std::size_t n) {
          if (ec) {
            failed(ec == asio::error::eof ? std::string("unix socket closed by the node")
                                          : "read unix: " + ec.message());
            return;
          }
          // A read may end inside a value or hold several; the splitter keeps the unfinished part
          // for the next read.
          Status st = splitter_.feed(std::string_view(buf_.data(), n),
                                     [this](std::string_view value) { received(value); });
          if (!st) {
            failed(st.error().message());
            return;
          }
          if (!broken()) readMore();
        });
  }

  std::string path_;
  Local::socket socket_;
  std::array<char, 16384> buf_{};
  JsonStreamSplitter splitter_;
};

}  // namespace

Result<std::unique_ptr<JsonRpcTransport>> dialIpcTransport(const std::string& path) {
  auto t =
      std::make_unique<StreamTransport>([path] { return std::make_unique<IpcConnection>(path); });
  Status st = t->dial();
  if (!st) return st.error();
  return std::unique_ptr<JsonRpcTransport>(std::move(t));
}

}  // namespace corvane::eth
