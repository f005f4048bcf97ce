#pragma once
// JSON-RPC over HTTP with libcurl: one POST per call (or per batch), kept-alive
// connections reused across calls, Basic authorization from the URL's user-info, the
// proxy the environment names.

#include <memory>

#include "chain/eth/jsonrpc.h"
#include "chain/eth/node_address.h"

namespace corvane::eth {

// Makes no connection; the address must be an http or https one.
std::unique_ptr<JsonRpcTransport> makeHttpTransport(const NodeAddress& address);

}  // namespace corvane::eth
