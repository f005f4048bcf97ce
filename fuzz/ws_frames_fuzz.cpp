// What an Ethereum node sends over a WebSocket is outside input: frames of any kind,
// size, fragmentation and masking, and messages whose "id" matches the waiting call, or
// another, or none. After an honest handshake the input follows on the connection: as it
// is when the first byte is even, or, when it is odd, each line of the rest as one text
// frame (so that inputs reach the answer-to-caller matching easily). Whatever comes, the
// call must end without a crash, and a call that succeeds holds the answer whose id is
// the call's own.

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "chain/eth/jsonrpc.h"
#include "chain/eth/node_address.h"
#include "chain/eth/ws_transport.h"
#include "common/text.h"
#include "lines.h"
#include "loopback_peer.h"

namespace {

std::string handshake(const std::string& request) {
  std::string key;
  if (auto at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
    key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
  }
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         corvane::base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) +
         "\r\n\r\n";
}

// One unmasked, final text frame.
std::string textFrame(std::string_view payload) {
  std::string f(1, '\x81');
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    f += '\x7e';
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += '\x7f';
    for (int i = 7; i >= 0; --i) f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  f.append(payload);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  using namespace std::chrono_literals;
  if (size == 0) return 0;
  static fuzz::LoopbackPeer peer;
  std::string after(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    std::string frames;
    const auto lines = static_cast<std::size_t>(std::count(after.begin(), after.end(), '\n')) + 1;
    for (const auto& line : fuzz::linesOf(data + 1, size - 1, lines)) frames += textFrame(line);
    after = std::move(frames);
  }
  peer.setAnswer([after](const std::string& request, int fd) {
    fuzz::LoopbackPeer::writeAll(fd, handshake(request));
    // The call's own frame first, so that the answer meets a waiting caller.
    fuzz::LoopbackPeer::readSome(fd);
    fuzz::LoopbackPeer::writeAll(fd, after);
  });
  auto a = eth::parseNodeAddress("ws://127.0.0.1:" + std::to_string(peer.port()));
  if (!a) std::abort();
  eth::WsOptions options;
  options.dialLimit = 5s;
  auto t = eth::dialWsTransport(*a, options);
  if (!t) return 0;
  const auto start = std::chrono::steady_clock::now();
  auto r = (*t)->roundTrip(Context::withTimeout(Context::background(), 10s), 1,
                           R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})");
  if (std::chrono::steady_clock::now() - start > 20s) std::abort();
  if (r) {
    const auto id = r->is_object() ? r->value("id", eth::Json()) : eth::Json();
    if (!id.is_number() || id.get<double>() != 1.0) std::abort();
  }
  (*t)->close();
  return 0;
}
