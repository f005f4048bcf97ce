#pragma once
// The domain of a transfer: the two networks, the four coins and the one table that says
// which coin moves on which chain, by which contract, with how many decimals.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::chain {

enum class Network { Eth, Tron };
enum class Coin { Eth, Trx, Usdt, Usdc };

// The wire texts, exactly: "eth", "tron"; "eth", "trx", "usdt", "usdc". Letter case and
// surrounding space matter (a request's "ETH" is no network).
[[nodiscard]] std::optional<Network> parseNetwork(std::string_view text);
[[nodiscard]] std::optional<Coin> parseCoin(std::string_view text);
std::string_view networkName(Network network);
std::string_view coinName(Coin coin);

// Token contracts on the two main networks, in each chain's canonical address text.
inline constexpr std::string_view kEthUsdt = "0xdAC17F958D2ee523a2206206994597C13D831ec7";
inline constexpr std::string_view kEthUsdc = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48";
inline constexpr std::string_view kTronUsdt = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";
inline constexpr std::string_view kTronUsdc = "TEkxiTehnzSmSe2XqrBj4w32RUN966rdz8";

struct Asset {
  Coin coin;
  Network network;
  std::string contract;  // the token contract's address text; empty for the chain's own coin
  unsigned decimals;
  bool native() const { return contract.empty(); }
};

// The token contracts one deployment uses, each in its chain's canonical address text.
// The defaults are the main networks' contracts.
struct TokenContracts {
  std::string ethUsdt{kEthUsdt};
  std::string ethUsdc{kEthUsdc};
  std::string tronUsdt{kTronUsdt};
  std::string tronUsdc{kTronUsdc};
};

// Every coin each network moves (ETH, USDT and USDC on Ethereum; TRX, USDT and USDC on
// TRON) with the contracts of one deployment. A value: each user holds its own copy.
class AssetTable {
 public:
  explicit AssetTable(const TokenContracts& contracts = {});
  std::span<const Asset> rows() const { return rows_; }
  // The row for `coin` on `network`, or null when that network does not move that coin.
  const Asset* find(Network network, Coin coin) const;

 private:
  std::vector<Asset> rows_;
};

// The main networks' table.
std::span<const Asset> assets();
const Asset* findAsset(Network network, Coin coin);

}  // namespace corvane::chain
