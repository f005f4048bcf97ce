/*
 * Picks the node with the highest block from a list of TRON addresses. Each address is opened, its
 * node info is asked for the block text, the number in that text is parsed, and the highest number
 * wins. Losing clients are closed, and the winner goes to the caller still open. A node that fails
 * to open or to answer is logged and skipped, so one bad address doesn't fail the choice.
 */
#include "service/tron_select.h"

#include <fmt/format.h>

#include <limits>

#include "log/log.h"

namespace corvane::tron {

namespace {

constexpr std::string_view kMask = "xxxxx";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasGrpcScheme(std::string_view address) {
  for (std::string_view scheme : {"dns:", "ipv4:", "ipv6:", "unix:", "unix-abstract:"}) {
    if (address.starts_with(scheme)) return true;
  }
  return false;
}

}  // namespace

// The first "Num:" with digits after it decides: "Num:x,Num:12" gives 12. Text without one gives 0
// rather than an error.
Result<std::int64_t> parseTronBlockNumber(std::string_view block) {
  constexpr std::string_view kTag = "Num:";
  for (std::size_t at = block.find(kTag); at != std::string_view::npos;
       at = block.find(kTag, at + 1)) {
    std::size_t begin = at + kTag.size();
    std::size_t end = begin;
    while (end < block.size() && isDigit(block[end])) ++end;
    if (end == begin) continue;  // "Num:" without digits is no match; look further on
    std::string_view digits = block.substr(begin, end - begin);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (char c : digits) {
      int d = c - '0';
      // Tested before the multiplication because signed overflow is undefined. At value
      // 922337203685477580 a next digit 7 still fits, while 8 is refused.
      if (value > (kMax - d) / 10) {
        return fail(fmt::format("tron block number: parsing \"{}\": value out of range", digits));
      }
      value = value * 10 + d;
    }
    return value;
  }
  return std::int64_t{0};
}

Result<std::int64_t> getTronBlockNumber(TronClient& client) {
  auto info = client.getNodeInfo();
  if (!info) return info.error();
  return parseTronBlockNumber(info->block());
}

std::string maskTronAddress(std::string_view address) {
  std::string out;
  std::string_view rest = address;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    out.append(rest.substr(0, sep + 3));
    rest.remove_prefix(sep + 3);
  }
  // The tail after the host: a query or fragment always, a path only where the text is not
  // one of gRPC's own target forms (whose "path" is the host itself).
  std::size_t tail = hasGrpcScheme(address) ? rest.find_first_of("?#") : rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, tail);
  // The last '@' ends the credentials, so a password that itself contains '@' is masked whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (auto colon = user.find(':'); colon != std::string_view::npos) {
      out.append(user.substr(0, colon + 1)).append(kMask);
    } else {
      // A lone user name is often an API key.
      out.append(kMask);
    }
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }
  if (tail != std::string_view::npos) {
    out.push_back(rest[tail]);
    out.append(kMask);
  }
  return out;
}

Result<TronNodeChoice> getBestTronNode(const std::vector<std::string>& tronRpcAddrs) {
  return getBestTronNode(tronRpcAddrs, [](const std::string& address) {
    return openTronClient(address, kTronCallTimeout);
  });
}

Result<TronNodeChoice> getBestTronNode(const std::vector<std::string>& tronRpcAddrs,
                                       const TronOpener& open) {
  std::vector<std::shared_ptr<TronClient>> candidates;
  for (const std::string& address : tronRpcAddrs) {
    auto client = open(address);
    if (!client || !*client) {
      log::warn(log::serverLog(), "getBestTronNode: bad rpc", {{"rpc", maskTronAddress(address)}});
      continue;
    }
    candidates.push_back(std::move(*client));
  }

  std::int64_t bestHeight = 0;
  // The size stands for "none chosen". With the strict comparison below, a node at height 0 is
  // never picked, and on a tie the earlier address stays.
  std::size_t best = candidates.size();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto height = getTronBlockNumber(*candidates[i]);
    if (!height) {
      log::warn(log::serverLog(), "getBestTronNode: bad client",
                {{"err", height.error().message()}});
      continue;
    }
    if (*height > bestHeight) {
      bestHeight = *height;
      best = i;
    }
  }

  // With none chosen, no index equals best and every candidate is closed before the error is
  // returned.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != best) candidates[i]->close();
  }
  if (best == candidates.size()) return fail("no active tron node");
  return TronNodeChoice{std::move(candidates[best]), bestHeight};
}

}  // namespace corvane::tron
