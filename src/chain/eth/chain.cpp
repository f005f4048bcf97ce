#include "chain/eth/chain.h"

#include <algorithm>

#include "chain/eth/builder.h"
#include "chain/eth/exchange.h"

namespace corvane::eth {

namespace {

constexpr const char* kNoNode = "no active eth node";

struct Draft final : chain::Tx {
  explicit Draft(EthTx t) : tx(std::move(t)) {}
  EthTx tx;
};

const EthTx& txOf(const chain::Tx& t) { return static_cast<const Draft&>(t).tx; }

}  // namespace

Result<std::unique_ptr<chain::Tx>> EthChain::build(const chain::Asset& asset,
                                                   const chain::Account& from,
                                                   const chain::Account& to, const BigInt& amount) {
  auto client = current_();
  if (!client) return fail(kNoNode);
  auto built = buildTransfer(*client, from.text, to.text, amount, asset);
  if (!built) return built.error();
  return std::unique_ptr<chain::Tx>(std::make_unique<Draft>(std::move(*built)));
}

Result<std::string> EthChain::exchangeText(const chain::Tx& built) const {
  return marshalJEthTx(txOf(built));
}

Result<std::unique_ptr<chain::Tx>> EthChain::readSigned(std::string_view text) const {
  auto tx = unmarshalJEthTx(text);
  if (!tx) return tx.error();
  return std::unique_ptr<chain::Tx>(std::make_unique<Draft>(std::move(*tx)));
}

Status EthChain::checkSigned(const chain::Tx& built, const chain::Tx& signedTx,
                             const chain::Account& sender) const {
  Address who{};
  if (sender.bytes.size() != who.size()) return fail("invalid sender address");
  std::copy(sender.bytes.begin(), sender.bytes.end(), who.begin());
  return checkSignedEthTx(txOf(built), txOf(signedTx), who);
}

Status EthChain::submit(const Context& ctx, const chain::Tx& signedTx) {
  auto client = current_();
  if (!client) return fail(kNoNode);
  return submitEthTx(*client, ctx, txOf(signedTx));
}

std::string EthChain::hashText(const chain::Tx&, const chain::Tx& signedTx) const {
  return ethTxHashText(txOf(signedTx));
}

}  // namespace corvane::eth
