// Every Transfer request is outside input: the checks and `format` must never crash,
// a normalized address must normalize to itself, an Ethereum address is taken whole or
// not at all, and a request that passes carries a positive amount and its amount text
// unchanged.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"
#include "transfer/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::vector<std::string> parts = fuzz::linesOf(data, size, 5);

  // An Ethereum address is never padded, cut or partly read: what passes is the same
  // 42 characters up to letter case.
  if (auto eth = transfer::format(chain::Network::Eth, parts[0])) {
    if (eth->size() != 42 || parts[0].size() != 42) std::abort();
    for (std::size_t i = 0; i < 42; ++i) {
      if (std::tolower(static_cast<unsigned char>((*eth)[i])) !=
          std::tolower(static_cast<unsigned char>(parts[0][i]))) {
        std::abort();
      }
    }
  }

  for (chain::Network network : {chain::Network::Eth, chain::Network::Tron}) {
    auto once = transfer::format(network, parts[0]);
    if (once) {
      auto twice = transfer::format(network, *once);
      if (!twice || *twice != *once) std::abort();
    }
  }

  ::service::TransferRequest req;
  req.set_network(parts[0].size() % 2 ? "eth" : "tron");
  req.set_coin(parts[1]);
  req.set_from(parts[2]);
  req.set_to(parts[3]);
  req.set_amount(parts[4]);
  const std::string amount = req.amount();
  auto checked = transfer::checkRequest(req);
  if (checked) {
    const auto& passed = checked->request;
    if (passed.amount() != amount) std::abort();
    if (checked->amount <= 0) std::abort();
    auto from = transfer::format(checked->network, passed.from());
    if (!from || *from != passed.from() || *from != checked->from.text) std::abort();
  } else if (req.amount() != amount) {
    std::abort();
  }
  return 0;
}
