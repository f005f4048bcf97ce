#pragma once
// What the development node starts with: the token contracts it knows and the starting
// balances, read from a small JSON file and from command-line flags.
//
// Balances file:
//   {"trx":    {"T...": "1000000000"},              sun per account
//    "tokens": {"TR7N...": {"T...": "1000000"}}}    token base units per contract, account
// Amounts are decimal strings (or JSON integers). Unknown keys are refused, so a typo does
// not silently start an empty chain.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/bigint.h"
#include "common/hex.h"
#include "common/result.h"

namespace corvane::tron::devnode {

// A TRC-20 contract the node executes transfer(address,uint256) on.
struct Token {
  std::string symbol;  // "usdt": the coin name in the node's output lines
  Bytes address;       // 21 bytes
};

// USDT and USDC at their mainnet contract addresses.
std::vector<Token> defaultTokens();

// Keys are 21-byte addresses.
struct Genesis {
  std::map<Bytes, std::int64_t> trx;
  std::map<Bytes, std::map<Bytes, BigInt>> tokens;  // contract -> account -> amount
};

// Parses the balances file text. Later entries for the same account replace earlier ones.
[[nodiscard]] Result<Genesis> parseGenesisJson(std::string_view text);
// Adds one "--balance ADDRESS=SUN" flag value.
[[nodiscard]] Status addBalanceFlag(Genesis& genesis, std::string_view flag);
// Adds one "--token-balance CONTRACT:ADDRESS=AMOUNT" flag value.
[[nodiscard]] Status addTokenBalanceFlag(Genesis& genesis, std::string_view flag);
// Parses one "--token SYMBOL=CONTRACT" flag value.
[[nodiscard]] Result<Token> parseTokenFlag(std::string_view flag);
// Applies one "--token SYMBOL=CONTRACT" flag value: a symbol already in `tokens` (usdt,
// usdc) moves to that contract, as on a testnet where the tokens live elsewhere; a new
// symbol is added.
[[nodiscard]] Status addTokenFlag(std::vector<Token>& tokens, std::string_view flag);

// Text from outside in double quotes, with quotes, backslashes and every byte outside
// printable ASCII escaped, so an error message stays one readable line whatever it holds.
std::string quotedText(std::string_view text);

// A TRX balance: 0 .. 2^63-1 sun, as a full node keeps it.
[[nodiscard]] Result<std::int64_t> parseSun(std::string_view text);
// A token balance: 0 .. 2^256-1.
[[nodiscard]] Result<BigInt> parseTokenAmount(std::string_view text);

}  // namespace corvane::tron::devnode
