#include "chain/eth/chain.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "chain/eth/builder.h"
#include "chain/eth/exchange.h"
#include "chain/eth/transaction.h"

namespace corvane::eth {

namespace {

constexpr const char* kNoNode = "no active eth node";

// The transaction unsigned as built, or signed as read back: one type serves both.
struct Draft final : chain::Tx {
  explicit Draft(EthTx t) : tx(std::move(t)) {}
  EthTx tx;
  // The managed nonce of a built transaction. The check of the signed one hands it on,
  // so that the submission can say how the nonce was used; whichever of the two drafts
  // ends last gives an unused nonce back.
  mutable std::shared_ptr<NonceLease> lease;
  mutable std::optional<Address> sender;  // of a signed draft, once checked
};

const Draft& draftOf(const chain::Tx& t) { return static_cast<const Draft&>(t); }
const EthTx& txOf(const chain::Tx& t) { return draftOf(t).tx; }

class EthChain final : public chain::Chain {
 public:
  EthChain(ClientSource current, BigInt chainId, std::shared_ptr<NonceSource> nonces,
           SubmitWatcher watch)
      : current_(std::move(current)),
        chainId_(std::move(chainId)),
        nonces_(std::move(nonces)),
        watch_(std::move(watch)) {}

  chain::Network network() const override { return chain::Network::Eth; }

  Result<std::unique_ptr<chain::Tx>> build(const chain::Asset& asset, const chain::Account& from,
                                           const chain::Account& to,
                                           const BigInt& amount) override {
    auto client = current_();
    if (!client) return fail(kNoNode);
    std::shared_ptr<NonceLease> lease;
    if (nonces_) {
      auto sender = parseAddress(from.text);
      if (!sender) return fail("invalid sender address: " + sender.error().message());
      const Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(30));
      auto taken = nonces_->take(ctx, *client, *sender);
      if (!taken) return fail("nonce allocation failed: " + taken.error().message());
      lease = std::move(*taken);
    }
    auto built = buildTransfer(*client, from.text, to.text, amount, asset, chainId_,
                               lease ? std::optional<std::uint64_t>(lease->nonce()) : std::nullopt);
    if (!built) return built.error();
    auto draft = std::make_unique<Draft>(std::move(*built));
    draft->lease = std::move(lease);
    return std::unique_ptr<chain::Tx>(std::move(draft));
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
    auto checked = checkSignedEthTx(txOf(built), txOf(signedTx), who);
    if (checked) {
      draftOf(signedTx).lease = draftOf(built).lease;
      draftOf(signedTx).sender = who;
    }
    return checked;
  }

  Status submit(const Context& ctx, const chain::Tx& signedTx) override {
    const Draft& draft = draftOf(signedTx);
    auto client = current_();
    if (!client) return fail(kNoNode);
    // A caller who has gone stops the submission only before it starts. Once sent, the
    // node may take the transaction whatever becomes of the caller, and a transaction on
    // the chain must get its ledger row: so the call runs under a deadline of its own and
    // is not cut short by the caller's cancellation or deadline.
    if (ctx.done()) return fail(ctx.doneText());
    Status sent = submitEthTx(
        *client, Context::withTimeout(Context::background(), kEthSubmitTimeout), draft.tx);
    const std::string hash = ethTxHashText(draft.tx);
    // A transaction the node has or may have is followed, whatever the answer: the
    // tracker finds it mined, or dropped (and then its nonce is given again).
    const bool mayBeOnChain = draft.lease ? settle(*client, *draft.lease, sent, hash) : bool(sent);
    if (mayBeOnChain && watch_) {
      watch_(Submitted{draft.tx, hash, draft.sender ? checksumText(*draft.sender) : std::string()});
    }
    return sent;
  }

  std::string hashText(const chain::Tx&, const chain::Tx& signedTx) const override {
    return ethTxHashText(txOf(signedTx));
  }

  Bytes signedBytes(const chain::Tx& signedTx) const override;
  Result<bool> known(const Context& ctx, const std::string& txHash) override;
  Result<chain::Resent> resend(const Context& ctx, const Bytes& signedBytes) override;

 private:
  // What became of a managed nonce once the node answered (or did not). True when the
  // transaction holds its nonce: the node has it, or may have it.
  static bool settle(EthClient& client, NonceLease& lease, const Status& sent,
                     const std::string& hash) {
    if (sent) {
      lease.used(hash);
      return true;
    }
    const std::string& why = sent.error().message();
    if (showsNonceMismatch(why)) {
      lease.resync(why);
      return false;
    }
    // A refusal and a lost answer read alike: ask the node. Only a transaction it
    // certainly does not have gives its nonce back (when the lease ends); one it has, or
    // may have, keeps it.
    auto known = client.transactionKnown(
        Context::withTimeout(Context::background(), kEthSubmitTimeout), hash);
    if (known && !*known) return false;
    lease.used(hash);
    return true;
  }

  ClientSource current_;
  const BigInt chainId_;
  std::shared_ptr<NonceSource> nonces_;
  SubmitWatcher watch_;
};

}  // namespace

std::shared_ptr<chain::Chain> makeEthChain(ClientSource current, BigInt chainId) {
  return makeEthChain(std::move(current), std::move(chainId), nullptr, SubmitWatcher());
}

std::shared_ptr<chain::Chain> makeEthChain(ClientSource current, BigInt chainId,
                                           std::shared_ptr<NonceSource> nonces,
                                           SubmitWatcher watch) {
  return std::make_shared<EthChain>(std::move(current), std::move(chainId), std::move(nonces),
                                    std::move(watch));
}

Bytes EthChain::signedBytes(const chain::Tx& signedTx) const { return binaryForm(txOf(signedTx)); }

Result<bool> EthChain::known(const Context& ctx, const std::string& txHash) {
  auto client = current_();
  if (!client) return fail(kNoNode);
  return client->transactionKnown(ctx, txHash);
}

Result<chain::Resent> EthChain::resend(const Context& ctx, const Bytes& signedBytes) {
  auto client = current_();
  if (!client) return fail(kNoNode);
  // A JSON-RPC error and a failed call read alike here; whoever resends asks known()
  // again before taking a refusal as final.
  if (auto sent = client->sendRawTransaction(ctx, signedBytes); !sent) {
    return chain::Resent{false, sent.error().message()};
  }
  return chain::Resent{true, ""};
}

}  // namespace corvane::eth
