// The development TRON node's readers of outside input: the balances file, the balance
// and token flags, and every Wallet request it serves (decoded as the gRPC layer would).
// The first byte picks the reader; none may crash, and a broadcast must never leave a
// negative balance.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chain/tron/address.h"
#include "common/secp256k1.h"
#include "devnode_chain.h"
#include "devnode_genesis.h"
#include "keys.h"

namespace dn = corvane::tron::devnode;

namespace {

// The account of the private key 0x00..01.
const corvane::Bytes& holder() {
  static const corvane::Bytes h = [] {
    corvane::keys::PrivateKey key{};
    key[31] = 1;
    auto a = corvane::secp::addressOf(*corvane::keys::publicKeyOf(key));
    corvane::Bytes out(21, corvane::tron::kAddressPrefix);
    std::copy(a.begin(), a.end(), out.begin() + 1);
    return out;
  }();
  return h;
}

// A chain with that account funded and the default tokens.
dn::Chain& chain() {
  static std::unique_ptr<dn::Chain> c = [] {
    dn::ChainOptions o;
    o.startHeight = 70000;  // past one ref_block_bytes wrap
    const auto& h = holder();
    o.genesis.trx[h] = 1000000;
    o.genesis.tokens[dn::defaultTokens()[0].address][h] = 1000000;
    return std::move(*dn::Chain::create(std::move(o)));
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  dn::Genesis g;
  switch (data[0] % 6) {
    case 0: (void)dn::parseGenesisJson(rest); break;
    case 1: (void)dn::addBalanceFlag(g, rest); break;
    case 2: (void)dn::addTokenBalanceFlag(g, rest); break;
    case 3: {
      auto tokens = dn::defaultTokens();
      (void)dn::addTokenFlag(tokens, rest);
      break;
    }
    case 4: {
      protocol::TransferContract t;
      if (t.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) {
        (void)chain().createTransaction(t);
      }
      protocol::TriggerSmartContract c;
      if (c.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) {
        (void)chain().triggerContract(c);
      }
      break;
    }
    case 5: {
      protocol::Transaction tx;
      if (tx.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) {
        (void)chain().broadcast(tx);
        auto b = chain().trxBalance(corvane::tron::addressText(holder()));
        if (!b || *b < 0) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
