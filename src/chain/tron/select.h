#pragma once
// Reading a TRON node's height and choosing the highest of the configured nodes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chain/select.h"
#include "chain/tron/client.h"
#include "common/result.h"

namespace corvane::tron {

using TronNodeChoice = chain::NodeChoice<TronClient, std::int64_t>;

// The first "Num:(\d+)" of NodeInfo.block; 0 without error when there is none.
[[nodiscard]] Result<std::int64_t> parseTronBlockNumber(std::string_view block);
[[nodiscard]] Result<std::int64_t> getTronBlockNumber(TronClient& client);
// Fails with "no active tron node"; every other client it opened is closed.
[[nodiscard]] Result<TronNodeChoice> getBestTronNode(const std::vector<std::string>& tronRpcAddrs);

// Opens one candidate; getBestTronNode uses openTronClient with the 5 s per-call deadline.
using TronOpener = std::function<Result<std::shared_ptr<TronClient>>(const std::string& address)>;
// The same selection with the clients made by `open` (tests wrap real clients to watch
// which ones get closed).
[[nodiscard]] Result<TronNodeChoice> getBestTronNode(const std::vector<std::string>& tronRpcAddrs,
                                                     const TronOpener& open);

// A node address as it may appear in a log line: the password (or lone user name) of a
// user-info part and anything after the host (path, query, fragment) are masked.
std::string maskTronAddress(std::string_view address);

}  // namespace corvane::tron
