/*
 * Turns the balances file and the command-line flag values into a Genesis and a token list,
 * reporting bad input as a failed result. Balances take the same two steps from either source:
 * address() decodes the account or contract text to bytes, then parseSun or parseTokenAmount
 * checks the amount's form and range. The results land in maps keyed by those bytes, so a flag
 * applied to an already loaded Genesis replaces the file's amount for the same account.
 */
#include "devnode_genesis.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "chain/asset.h"
#include "chain/tron/address.h"

namespace corvane::tron::devnode {
namespace {

// Puts `what` and the quoted text in front of the decoder's own error, so the message says which
// entry or flag was refused.
Result<Bytes> address(std::string_view text, std::string_view what) {
  auto a = decodeAddress(text);
  if (!a) return fail(fmt::format("{} {}: {}", what, quotedText(text), a.error().message()));
  return a;
}

// A JSON amount: a decimal string or a non-negative integer.
Result<std::string> amountText(const nlohmann::json& v, std::string_view where) {
  if (v.is_string()) return v.get<std::string>();
  // Unsigned is tested before integer because nlohmann's is_number_integer is also true for
  // unsigned values, and one above 2^63-1 would not survive the int64 read. Numbers written with a
  // minus sign reach the next branch: -5 becomes "-5", which the amount parsers refuse for its
  // sign. Fractions, exponents and integers too large for 64 bits are held as floating point and
  // end in the failure below.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return fail(fmt::format("{}: the amount must be a decimal string", where));
}

}  // namespace

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Plain char may be signed, which would make a byte such as 0xc3 negative in the comparisons
    // and the hex output. With the cast, that byte is written as \xc3 and a newline as \x0a.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c > 0x7e) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::vector<Token> defaultTokens() {
  // The constants are valid addresses; decoding them cannot fail.
  return {{"usdt", *decodeAddress(chain::kTronUsdt)}, {"usdc", *decodeAddress(chain::kTronUsdc)}};
}

Result<std::int64_t> parseSun(std::string_view text) {
  auto v = parseDecimal(text);
  // A sign is refused even where parseDecimal accepts one, so "+5" and "-0" fail too. front()
  // needs a character, hence the test order: it is reached only for text parseDecimal took.
  if (!v || text.front() == '+' || text.front() == '-') {
    return fail(fmt::format("invalid TRX amount {}: want decimal digits", quotedText(text)));
  }
  // Compared while still a BigInt, because the cast below could not report an overflow:
  // 9223372036854775807 passes, one more is refused.
  if (*v > std::numeric_limits<std::int64_t>::max()) {
    return fail(fmt::format("TRX amount {} is out of range (at most 2^63-1 sun)", text));
  }
  return static_cast<std::int64_t>(*v);
}

Result<BigInt> parseTokenAmount(std::string_view text) {
  auto v = parseDecimal(text);
  if (!v || text.front() == '+' || text.front() == '-') {
    return fail(fmt::format("invalid token amount {}: want decimal digits", quotedText(text)));
  }
  if (*v > maxUint256()) {
    return fail(fmt::format("token amount {} is out of range (at most 2^256-1)", text));
  }
  return *v;
}

Result<Genesis> parseGenesisJson(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("balances file: {}", e.what()));
  }
  if (!doc.is_object()) return fail("balances file: want a JSON object");
  Genesis g;
  // Checks both sections before either is read, so the loops below can iterate them as objects.
  // Neither is required: {} yields an empty Genesis.
  for (const auto& [key, value] : doc.items()) {
    if (key != "trx" && key != "tokens") {
      return fail(fmt::format("balances file: unknown key {} (want \"trx\" and \"tokens\")",
                              quotedText(key)));
    }
    if (!value.is_object())
      return fail(fmt::format("balances file: {} must be an object", quotedText(key)));
  }
  if (auto it = doc.find("trx"); it != doc.end()) {
    for (const auto& [account, value] : it->items()) {
      auto addr = address(account, "balances file: trx account");
      if (!addr) return addr.error();
      auto t = amountText(value, "balances file: trx " + account);
      if (!t) return t.error();
      auto sun = parseSun(*t);
      if (!sun) return fail("balances file: trx " + account + ": " + sun.error().message());
      // nlohmann objects iterate in key order, not file order, so if two texts decode to the same
      // address, the one that sorts later wins.
      g.trx[*addr] = *sun;
    }
  }
  if (auto it = doc.find("tokens"); it != doc.end()) {
    for (const auto& [contract, holders] : it->items()) {
      auto c = address(contract, "balances file: token contract");
      if (!c) return c.error();
      if (!holders.is_object()) {
        return fail(
            fmt::format("balances file: tokens {} must be an object", quotedText(contract)));
      }
      // Creates the contract's entry even when its holders object is empty.
      auto& book = g.tokens[*c];
      for (const auto& [account, value] : holders.items()) {
        auto addr = address(account, "balances file: token account");
        if (!addr) return addr.error();
        auto where = "balances file: token " + contract + " " + account;
        auto t = amountText(value, where);
        if (!t) return t.error();
        auto amount = parseTokenAmount(*t);
        if (!amount) return fail(where + ": " + amount.error().message());
        book[*addr] = *amount;
      }
    }
  }
  return g;
}

Status addBalanceFlag(Genesis& genesis, std::string_view flag) {
  auto eq = flag.find('=');
  if (eq == std::string_view::npos) {
    return fail(fmt::format("--balance {}: want ADDRESS=SUN", quotedText(flag)));
  }
  auto addr = address(flag.substr(0, eq), "--balance: account");
  if (!addr) return addr.error();
  auto sun = parseSun(flag.substr(eq + 1));
  if (!sun) return fail("--balance: " + sun.error().message());
  // Reached only after both halves parsed, so a refused flag leaves genesis as it was.
  genesis.trx[*addr] = *sun;
  return {};
}

Status addTokenBalanceFlag(Genesis& genesis, std::string_view flag) {
  auto colon = flag.find(':');
  auto eq = flag.find('=');
  if (colon == std::string_view::npos || eq == std::string_view::npos || eq < colon) {
    return fail(fmt::format("--token-balance {}: want CONTRACT:ADDRESS=AMOUNT", quotedText(flag)));
  }
  auto contract = address(flag.substr(0, colon), "--token-balance: contract");
  if (!contract) return contract.error();
  // For "C:A=5" colon is 1 and eq is 3, so the account is the 3 - 1 - 1 = 1 character from index
  // 2. The eq < colon test above keeps that length from wrapping around.
  auto addr = address(flag.substr(colon + 1, eq - colon - 1), "--token-balance: account");
  if (!addr) return addr.error();
  auto amount = parseTokenAmount(flag.substr(eq + 1));
  if (!amount) return fail("--token-balance: " + amount.error().message());
  genesis.tokens[*contract][*addr] = *amount;
  return {};
}

Result<Token> parseTokenFlag(std::string_view flag) {
  auto eq = flag.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return fail(fmt::format("--token {}: want SYMBOL=CONTRACT", quotedText(flag)));
  }
  auto contract = address(flag.substr(eq + 1), "--token: contract");
  if (!contract) return contract.error();
  return Token{std::string(flag.substr(0, eq)), *contract};
}

Status addTokenFlag(std::vector<Token>& tokens, std::string_view flag) {
  auto token = parseTokenFlag(flag);
  if (!token) return token.error();
  // Goes over the full list before anything changes. Flag order matters: usdt cannot take usdc's
  // contract while usdc still has it, but can once an earlier flag has moved usdc elsewhere.
  for (const auto& t : tokens) {
    if (t.symbol != token->symbol && t.address == token->address) {
      return fail(
          fmt::format("--token {}: the contract is already {}", quotedText(flag), t.symbol));
    }
  }
  for (auto& t : tokens) {
    if (t.symbol == token->symbol) {
      t.address = std::move(token->address);
      return {};
    }
  }
  tokens.push_back(std::move(*token));
  return {};
}

}  // namespace corvane::tron::devnode
