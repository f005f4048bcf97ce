// The token contracts of the configuration are outside input: reading them must never
// crash, and what passes is each contract's canonical text, which reads back to itself,
// with the two tokens of a chain on two contracts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"
#include "transfer/networks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::vector<std::string> parts = fuzz::linesOf(data, size, 4);

  conf::Conf c;
  c.EthUsdtContract = parts[0];
  c.EthUsdcContract = parts[1];
  c.TronUsdtContract = parts[2];
  c.TronUsdcContract = parts[3];
  auto n = transfer::networksFrom(c);
  if (!n) return 0;

  conf::Conf again;
  again.EthUsdtContract = n->assets.find(chain::Network::Eth, chain::Coin::Usdt)->contract;
  again.EthUsdcContract = n->assets.find(chain::Network::Eth, chain::Coin::Usdc)->contract;
  again.TronUsdtContract = n->assets.find(chain::Network::Tron, chain::Coin::Usdt)->contract;
  again.TronUsdcContract = n->assets.find(chain::Network::Tron, chain::Coin::Usdc)->contract;
  if (again.EthUsdtContract == again.EthUsdcContract) std::abort();
  if (again.TronUsdtContract == again.TronUsdcContract) std::abort();
  auto m = transfer::networksFrom(again);
  if (!m) std::abort();
  for (const auto& row : n->assets.rows()) {
    if (m->assets.find(row.network, row.coin)->contract != row.contract) std::abort();
  }
  return 0;
}
