/*
 * Maps wire texts to networks and coins and back, and looks up the asset row for a network and
 * coin pair. Both text directions share one table per enum, so parsing and naming cannot disagree.
 * The free functions answer from a single table built with the default contracts.
 */
#include "chain/asset.h"

#include <vector>

namespace corvane::chain {

namespace {

// The value is a plain int so that the same lookup templates serve both enums.
struct Named {
  std::string_view text;
  int value;
};

constexpr Named kNetworks[] = {{"eth", static_cast<int>(Network::Eth)},
                               {"tron", static_cast<int>(Network::Tron)}};
constexpr Named kCoins[] = {{"eth", static_cast<int>(Coin::Eth)},
                            {"trx", static_cast<int>(Coin::Trx)},
                            {"usdt", static_cast<int>(Coin::Usdt)},
                            {"usdc", static_cast<int>(Coin::Usdc)}};

template <class T, std::size_t N>
std::optional<T> byText(const Named (&table)[N], std::string_view text) {
  for (const auto& n : table) {
    if (n.text == text) return static_cast<T>(n.value);
  }
  return std::nullopt;
}

template <std::size_t N>
std::string_view byValue(const Named (&table)[N], int value) {
  for (const auto& n : table) {
    if (n.value == value) return n.text;
  }
  // A value missing from the table gives an empty view, not an error.
  return {};
}

}  // namespace

std::optional<Network> parseNetwork(std::string_view text) {
  return byText<Network>(kNetworks, text);
}
std::optional<Coin> parseCoin(std::string_view text) { return byText<Coin>(kCoins, text); }
std::string_view networkName(Network network) {
  return byValue(kNetworks, static_cast<int>(network));
}
std::string_view coinName(Coin coin) { return byValue(kCoins, static_cast<int>(coin)); }

// An empty contract marks the chain's own coin, so an empty text in `contracts` would make that
// token's row native.
AssetTable::AssetTable(const TokenContracts& contracts)
    : rows_{
          {Coin::Eth, Network::Eth, "", 18},
          {Coin::Usdt, Network::Eth, contracts.ethUsdt, 6},
          {Coin::Usdc, Network::Eth, contracts.ethUsdc, 6},
          {Coin::Trx, Network::Tron, "", 6},
          {Coin::Usdt, Network::Tron, contracts.tronUsdt, 6},
          {Coin::Usdc, Network::Tron, contracts.tronUsdc, 6},
      } {}

// The pointer refers into rows_ and is valid only while this table lives. Eth with Trx has no row
// and gives null.
const Asset* AssetTable::find(Network network, Coin coin) const {
  for (const Asset& a : rows_) {
    if (a.network == network && a.coin == coin) return &a;
  }
  return nullptr;
}

namespace {
// Built on first use and kept until exit, so spans and pointers into it stay valid for callers.
const AssetTable& mainnet() {
  static const AssetTable table;
  return table;
}
}  // namespace

std::span<const Asset> assets() { return mainnet().rows(); }

const Asset* findAsset(Network network, Coin coin) { return mainnet().find(network, coin); }

}  // namespace corvane::chain
