#pragma once
// Choosing among a chain's open node clients the one that reports the highest block. Each
// chain opens its candidates its own way and says how a height is asked; the choice is
// the same for both.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "log/log.h"

namespace corvane::chain {

template <class Client, class Height>
struct NodeChoice {
  std::shared_ptr<Client> client;
  Height height = 0;
  // The configured address the client was opened from, as written (it may hold secrets:
  // mask it before it is shown anywhere).
  std::string address;
};

// The address of `chosen` among `clients` opened from `addresses` (same order); empty when
// it is none of them.
template <class Client>
std::string addressOf(const std::vector<std::shared_ptr<Client>>& clients,
                      const std::vector<std::string>& addresses,
                      const std::shared_ptr<Client>& chosen) {
  for (std::size_t i = 0; i < clients.size() && i < addresses.size(); ++i) {
    if (clients[i] == chosen) return addresses[i];
  }
  return {};
}

// Asks every candidate its height in order, logging "<badClient>" with the error for each
// that cannot answer. The first of the highest wins; a height of 0 never does. Every
// other candidate is closed before it returns. Without a winner: fails with `noNode`.
// The log entries carry the caller's position.
template <class Client, class Height, class HeightOf>
[[nodiscard]] Result<NodeChoice<Client, Height>> selectHighest(
    std::vector<std::shared_ptr<Client>> candidates, HeightOf&& heightOf,
    std::string_view badClient, std::string_view noNode, log::Where where = log::Where::current()) {
  Height best = 0;
  std::optional<std::size_t> winner;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Result<Height> height = heightOf(*candidates[i]);
    if (!height) {
      log::warn(log::serverLog(), badClient, {{"err", height.error().message()}}, where);
      continue;
    }
    if (*height > best) {
      best = *height;
      winner = i;
    }
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != winner) candidates[i]->close();
  }
  if (!winner) return fail(std::string(noNode));
  return NodeChoice<Client, Height>{std::move(candidates[*winner]), best};
}

}  // namespace corvane::chain
