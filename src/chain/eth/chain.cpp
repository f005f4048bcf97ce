#include "chain/eth/chain.h"

#include <algorithm>

#include "chain/eth/builder.h"
#include "chain/eth/exchange.h"

namespace corvane::eth {

namespace {

constexpr const char* kNoNode = "no active eth node";

// The transaction unsigned as built, or signed as read back: one type serves both.
struct Draft final : chain::Tx {
  explicit Draft(EthTx t) : tx(std::move(t)) {}
  EthTx tx;
};

const EthTx& txOf(const chain::Tx& t) { return static_cast<const Draft&>(t).tx; }

class EthChain final : public chain::Chain {
 public:
  EthChain(ClientSource current, BigInt chainId)
      : current_(std::move(current)), chainId_(std::move(chainId)) {}

  chain::Network network() const override { return chain::Network::Eth; }

  Result<std::unique_ptr<chain::Tx>> build(const chain::Asset& asset, const chain::Account& from,
                                           const chain::Account& to,
                                           const BigInt& amount) override {
    auto client = current_();
    if (!client) return fail(kNoNode);
    return chain::holdTx<Draft>(
        buildTransfer(*client, from.text, to.text, amount, asset, chainId_));
  }

  Result<std::string> exchangeText(const chain::Tx& built) const override {
    return marshalJEthTx(txOf(built));
  }

  Result<std::unique_ptr<chain::Tx>> readSigned(std::string_view text) const override {
    return chain::holdTx<Draft>(unmarshalJEthTx(text));
  }

  Status checkSigned(const chain::Tx& built, const chain::Tx& signedTx,
                     const chain::Account& sender) const override {
    Address who{};
    if (sender.bytes.size() != who.size()) return fail("invalid sender address");
    std::copy(sender.bytes.begin(), sender.bytes.end(), who.begin());
    return checkSignedEthTx(txOf(built), txOf(signedTx), who);
  }

  Status submit(const Context& ctx, const chain::Tx& signedTx) override {
    auto client = current_();
    if (!client) return fail(kNoNode);
    // A caller who has gone stops the submission only before it starts. Once sent, the
    // node may take the transaction whatever becomes of the caller, and a transaction on
    // the chain must get its ledger row: so the call runs under a deadline of its own and
    // is not cut short by the caller's cancellation or deadline.
    if (ctx.done()) return fail(ctx.doneText());
    return submitEthTx(*client, Context::withTimeout(Context::background(), kEthSubmitTimeout),
                       txOf(signedTx));
  }

  std::string hashText(const chain::Tx&, const chain::Tx& signedTx) const override {
    return ethTxHashText(txOf(signedTx));
  }

 private:
  ClientSource current_;
  const BigInt chainId_;
};

}  // namespace

std::shared_ptr<chain::Chain> makeEthChain(ClientSource current, BigInt chainId) {
  return std::make_shared<EthChain>(std::move(current), std::move(chainId));
}

}  // namespace corvane::eth
