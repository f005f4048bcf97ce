#pragma once
// JSON-RPC over a Unix-domain stream socket (Boost.Asio): the requests and answers are
// JSON values back to back, with no separator.

#include <memory>
#include <string>

#include "chain/eth/jsonrpc.h"

namespace corvane::eth {

// Connects before returning; fails if nothing listens at `path`.
[[nodiscard]] Result<std::unique_ptr<JsonRpcTransport>> dialIpcTransport(const std::string& path);

}  // namespace corvane::eth
