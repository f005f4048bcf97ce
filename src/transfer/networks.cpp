#include "transfer/networks.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "transfer/checks.h"

namespace corvane::transfer {

namespace {

struct Key {
  const char* name;  // the configuration key, as the operator writes it
  chain::Network network;
  const std::string* value;
  std::string* into;
};

std::string_view wantText(chain::Network network) {
  return network == chain::Network::Eth
             ? "\"0x\" and 40 hex digits, all lower or all upper case, or mixed case with the "
               "right EIP-55 checksum"
             : "a Base58Check TRON address starting with \"T\"";
}

// The contract's canonical text, or why it is no contract address.
Result<std::string> readContract(const Key& key) {
  const std::string prefix = std::string(key.name) + " \"" + *key.value + "\": ";
  auto account = readAccount(key.network, *key.value);
  if (!account)
    return fail(prefix + "not a valid address (want " + std::string(wantText(key.network)) + ")");
  // The first byte of a TRON address is its 0x41 prefix, not part of the account.
  const auto body = key.network == chain::Network::Tron && !account->bytes.empty()
                        ? account->bytes.begin() + 1
                        : account->bytes.begin();
  if (std::all_of(body, account->bytes.end(), [](std::uint8_t b) { return b == 0; })) {
    return fail(prefix + "the zero address is no token contract");
  }
  return std::move(account->text);
}

}  // namespace

Result<Networks> networksFrom(const conf::Conf& c) {
  chain::TokenContracts contracts;
  const Key keys[] = {
      {"ethusdtcontract", chain::Network::Eth, &c.EthUsdtContract, &contracts.ethUsdt},
      {"ethusdccontract", chain::Network::Eth, &c.EthUsdcContract, &contracts.ethUsdc},
      {"tronusdtcontract", chain::Network::Tron, &c.TronUsdtContract, &contracts.tronUsdt},
      {"tronusdccontract", chain::Network::Tron, &c.TronUsdcContract, &contracts.tronUsdc},
  };
  for (const auto& key : keys) {
    if (key.value->empty()) continue;
    auto text = readContract(key);
    if (!text) return text.error();
    *key.into = std::move(*text);
  }
  // One contract for both tokens would move USDT where USDC was asked for, or the reverse.
  if (contracts.ethUsdt == contracts.ethUsdc) {
    return fail("ethusdtcontract and ethusdccontract name the same contract " + contracts.ethUsdt);
  }
  if (contracts.tronUsdt == contracts.tronUsdc) {
    return fail("tronusdtcontract and tronusdccontract name the same contract " +
                contracts.tronUsdt);
  }
  return Networks{c.EthChainId, chain::AssetTable(contracts)};
}

}  // namespace corvane::transfer
