/*
 * Picks, from a list of addresses, the node reporting the highest block. Each address is opened in
 * turn, and one that cannot be opened is logged and skipped. The remaining clients go to
 * chain::selectHighest, which reads heights through getTronBlockNumber, and the winning client is
 * then mapped back to its address.
 */
#include "chain/tron/select.h"

#include <fmt/format.h>

#include <limits>

#include "common/text.h"
#include "log/log.h"

namespace corvane::tron {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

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
      // Tests value * 10 + d > kMax without overflowing: at 922337203685477580 a next digit of 7
      // still fits and gives the maximum, while 8 lowers the limit to 922337203685477579 and
      // fails.
      if (value > (kMax - d) / 10) {
        return fail(fmt::format("tron block number: parsing \"{}\": value out of range", digits));
      }
      value = value * 10 + d;
    }
    // The first match with digits decides: "Num:,Num:12,Num:99" gives 12.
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
  // A lone user name is often an API key; gRPC's own target forms name the host in
  // their path.
  return maskNodeAddress(address,
                         {.loneUserIsSecret = true, .grpcTargets = true, .maskTailWhole = true});
}

Result<TronNodeChoice> getBestTronNode(const std::vector<std::string>& tronRpcAddrs) {
  return getBestTronNode(tronRpcAddrs, [](const std::string& address) {
    return openTronClient(address, kTronCallTimeout);
  });
}

Result<TronNodeChoice> getBestTronNode(const std::vector<std::string>& tronRpcAddrs,
                                       const TronOpener& open) {
  std::vector<std::shared_ptr<TronClient>> candidates;
  std::vector<std::string> opened;  // the address of each candidate
  for (const std::string& address : tronRpcAddrs) {
    auto client = open(address);
    if (!client || !*client) {
      log::warn(log::serverLog(), "getBestTronNode: bad rpc", {{"rpc", maskTronAddress(address)}});
      continue;
    }
    // Both vectors grow together, so an index names the same node in each; a skipped address
    // enters neither.
    candidates.push_back(std::move(*client));
    opened.push_back(address);
  }

  // A node whose block text holds no number hands over height 0 as a success, not as an error.
  auto choice = chain::selectHighest<TronClient, std::int64_t>(
      candidates, [](TronClient& c) { return getTronBlockNumber(c); },
      "getBestTronNode: bad client", "no active tron node");
  if (choice) choice->address = chain::addressOf(candidates, opened, choice->client);
  return choice;
}

}  // namespace corvane::tron
