#pragma once
// JSON-RPC over WebSocket (Boost.Beast, OpenSSL for wss): one connection opened at dial,
// answers matched by id, a ping after a quiet interval, reopened at the next call after
// it broke. Basic authorization from the URL's user-info; the environment's proxy is
// reached with HTTP CONNECT.

#include <chrono>
#include <memory>

#include "chain/eth/jsonrpc.h"
#include "chain/eth/node_address.h"

namespace corvane::eth {

struct WsOptions {
  // A ping goes out after this long without a request, and again while it stays quiet.
  std::chrono::milliseconds pingInterval{30000};
  // A ping unanswered for this long breaks the connection (reopened at the next call).
  std::chrono::milliseconds pongTimeout{30000};
  // Dialing gives up when the connection (TCP, proxy, TLS, upgrade) is not up by then.
  std::chrono::milliseconds dialLimit{30000};
};

// Connects before returning; fails if it cannot.
[[nodiscard]] Result<std::unique_ptr<JsonRpcTransport>> dialWsTransport(const NodeAddress& address,
                                                                        WsOptions options = {});

}  // namespace corvane::eth
