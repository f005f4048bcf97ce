#include "chain/tron/chain.h"

#include "chain/tron/builder.h"

namespace corvane::tron {

namespace {

constexpr const char* kNoNode = "no active tron node";

// What the node built: the transaction and the id the answer reports.
struct Built final : chain::Tx {
  explicit Built(protocol::TransactionExtention e) : ext(std::move(e)) {}
  protocol::TransactionExtention ext;
};

struct Signed final : chain::Tx {
  explicit Signed(protocol::Transaction t) : tx(std::move(t)) {}
  protocol::Transaction tx;
};

const protocol::TransactionExtention& builtOf(const chain::Tx& t) {
  return static_cast<const Built&>(t).ext;
}
const protocol::Transaction& signedOf(const chain::Tx& t) {
  return static_cast<const Signed&>(t).tx;
}

}  // namespace

Result<std::unique_ptr<chain::Tx>> TronChain::build(const chain::Asset& asset,
                                                    const chain::Account& from,
                                                    const chain::Account& to,
                                                    const BigInt& amount) {
  auto client = current_();
  if (!client) return fail(kNoNode);
  auto built = buildTransfer(*client, from.text, to.text, amount, asset);
  if (!built) return built.error();
  return std::unique_ptr<chain::Tx>(std::make_unique<Built>(std::move(*built)));
}

Result<std::string> TronChain::exchangeText(const chain::Tx& built) const {
  return marshalJTronTx(builtOf(built).transaction());
}

Result<std::unique_ptr<chain::Tx>> TronChain::readSigned(std::string_view text) const {
  auto tx = unmarshalJTronTx(text);
  if (!tx) return tx.error();
  return std::unique_ptr<chain::Tx>(std::make_unique<Signed>(std::move(*tx)));
}

Status TronChain::checkSigned(const chain::Tx& built, const chain::Tx& signedTx,
                              const chain::Account&) const {
  // The reported hash is the id of the raw data we built; the signed one must match it.
  return checkSignedTronTx(builtOf(built).transaction(), signedOf(signedTx));
}

Status TronChain::submit(const Context&, const chain::Tx& signedTx) {
  auto client = current_();
  if (!client) return fail(kNoNode);
  // The Wallet client keeps its own per-call deadline: a broadcast is not cut short by
  // the caller, or its outcome would be unknown.
  auto ret = broadcastTronTx(*client, signedOf(signedTx));
  if (!ret) return ret.error();
  if (ret->code() != protocol::Return::SUCCESS || !ret->result()) {
    return fail(tronReturnText(*ret));
  }
  return {};
}

std::string TronChain::hashText(const chain::Tx& built, const chain::Tx&) const {
  return tronTxHashText(builtOf(built).txid());
}

}  // namespace corvane::tron
