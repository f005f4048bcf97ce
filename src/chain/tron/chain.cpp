/*
 * Plugs TRON into the generic chain interface by wrapping the builder's functions and hiding the
 * protobuf messages behind opaque transaction objects. A transfer runs through build,
 * exchangeText, readSigned, checkSigned and submit, in that order. checkSigned stores the hash and
 * sender on the signed object, and submit passes them to the watcher, so skipping the check would
 * report empty values. The steps that talk to a node fetch the current client anew and fail when
 * there is none.
 */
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

// A transaction read back after signing. It starts without hash and sender.
struct Signed final : chain::Tx {
  explicit Signed(protocol::Transaction t) : tx(std::move(t)) {}
  protocol::Transaction tx;
  // Set by the check against the built transaction, for the watcher.
  mutable std::string txHash;
  // Mutable because checkSigned receives the signed transaction as const.
  mutable std::string sender;
};

// The cast is unchecked: the argument must be a Built made by this chain's build, just as signedOf
// needs a Signed from readSigned.
const protocol::TransactionExtention& builtOf(const chain::Tx& t) {
  return static_cast<const Built&>(t).ext;
}
const protocol::Transaction& signedOf(const chain::Tx& t) {
  return static_cast<const Signed&>(t).tx;
}

class TronChain final : public chain::Chain {
 public:
  TronChain(ClientSource current, SubmitWatcher watch)
      : current_(std::move(current)), watch_(std::move(watch)) {}

  chain::Network network() const override { return chain::Network::Tron; }

  Result<std::unique_ptr<chain::Tx>> build(const chain::Asset& asset, const chain::Account& from,
                                           const chain::Account& to,
                                           const BigInt& amount) override {
    auto client = current_();
    // The local shared pointer keeps the client object alive through the call, even if the source
    // moves on to another one.
    if (!client) return fail(kNoNode);
    return chain::holdTx<Built>(buildTransfer(*client, from.text, to.text, amount, asset));
  }

  Result<std::string> exchangeText(const chain::Tx& built) const override {
    return marshalJTronTx(builtOf(built).transaction());
  }

  Result<std::unique_ptr<chain::Tx>> readSigned(std::string_view text) const override {
    return chain::holdTx<Signed>(unmarshalJTronTx(text));
  }

  Status checkSigned(const chain::Tx& built, const chain::Tx& signedTx,
                     const chain::Account& sender) const override {
    // The reported hash is the id of the raw data we built; the signed one must match it.
    Status checked = checkSignedTronTx(builtOf(built).transaction(), signedOf(signedTx));
    // Filled in only when the check passes, so a rejected transaction gets no hash.
    if (checked) {
      const auto& held = static_cast<const Signed&>(signedTx);
      held.txHash = tronTxHashText(builtOf(built).txid());
      held.sender = sender.text;
    }
    return checked;
  }

  Status submit(const Context&, const chain::Tx& signedTx) override {
    auto client = current_();
    if (!client) return fail(kNoNode);
    // The Wallet client keeps its own per-call deadline: a broadcast is not cut short by
    // the caller, or its outcome would be unknown.
    auto ret = broadcastTronTx(*client, signedOf(signedTx));
    if (!ret) return ret.error();
    // Both tests are needed: an answer with nothing set has the default code, which is SUCCESS,
    // but its result flag is false.
    if (ret->code() != protocol::Return::SUCCESS || !ret->result()) {
      return fail(tronReturnText(*ret));
    }
    // Reached only after the node accepted the broadcast; an empty watcher is skipped.
    if (watch_) {
      const auto& held = static_cast<const Signed&>(signedTx);
      watch_(Submitted{held.txHash, held.sender, held.tx.raw_data().expiration()});
    }
    return {};
  }

  // The signed transaction is not consulted, because checkSigned has already required its raw_data
  // to equal the built one.
  std::string hashText(const chain::Tx& built, const chain::Tx&) const override {
    return tronTxHashText(builtOf(built).txid());
  }

  Bytes signedBytes(const chain::Tx& signedTx) const override;
  Result<bool> known(const Context& ctx, const std::string& txHash) override;
  Result<chain::Resent> resend(const Context& ctx, const Bytes& signedBytes) override;

 private:
  ClientSource current_;
  SubmitWatcher watch_;
};

}  // namespace

std::shared_ptr<chain::Chain> makeTronChain(ClientSource current, SubmitWatcher watch) {
  return std::make_shared<TronChain>(std::move(current), std::move(watch));
}

// The full encoding with signatures, in the form that resend parses.
Bytes TronChain::signedBytes(const chain::Tx& signedTx) const {
  std::string bytes = signedOf(signedTx).SerializeAsString();
  return Bytes(bytes.begin(), bytes.end());
}

// False means the node answered and does not have the transaction; an error means the question
// could not be put or answered.
Result<bool> TronChain::known(const Context&, const std::string& txHash) {
  auto client = current_();
  if (!client) return fail(kNoNode);
  std::string_view hex = txHash;
  // Accepts the hash as tronTxHashText writes it, and also bare hex; either way it must decode to
  // 32 bytes.
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  auto txid = hexDecode(hex);
  if (!txid || txid->size() != 32) return fail("not a tron transaction id: " + txHash);
  auto tx = client->getTransactionById(*txid);
  if (!tx) return tx.error();
  // A node answers an unknown id with an empty transaction.
  return tx->has_raw_data();
}

// Broadcasts stored bytes again. Unlike submit, a refusal by the node is a normal result holding
// its text, so errors are left for a missing client, undecodable bytes or a failed call. The
// watcher is not told.
Result<chain::Resent> TronChain::resend(const Context&, const Bytes& signedBytes) {
  auto client = current_();
  if (!client) return fail(kNoNode);
  protocol::Transaction tx;
  if (!tx.ParseFromArray(signedBytes.data(), static_cast<int>(signedBytes.size()))) {
    return fail("the stored tron transaction does not decode");
  }
  auto ret = broadcastTronTx(*client, tx);
  if (!ret) return ret.error();
  if (ret->code() != protocol::Return::SUCCESS || !ret->result()) {
    return chain::Resent{false, tronReturnText(*ret)};
  }
  return chain::Resent{true, ""};
}

}  // namespace corvane::tron
