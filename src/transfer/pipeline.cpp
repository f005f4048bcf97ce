#include "transfer/pipeline.h"

#include <string>
#include <utility>

#include "chain/eth/chain.h"
#include "chain/tron/chain.h"
#include "common/text.h"
#include "journal/chain_view.h"
#include "log/log.h"
#include "transfer/node_set.h"

namespace corvane::transfer {

namespace {

// A chain step's failure: "1100" with the step's own text.
TransferError failed(const Error& e) { return TransferError(Answer::TransferFailed, e.message()); }

// Long enough for a node to say whether it has a transaction; the caller's own deadline
// may be spent by then.
constexpr std::chrono::milliseconds kLookupTimeout{5000};

// The journal keeps answers as the caller gets them: the message made valid UTF-8, or
// the database would refuse the text.
journal::Answer answerOf(const TransferError& e) {
  return journal::Answer{e.code(), validUtf8(e.message()), ""};
}

// The chain of `network` among `chains`, or null.
chain::Chain* chainOf(const std::vector<std::shared_ptr<chain::Chain>>& chains,
                      chain::Network network) {
  for (const auto& c : chains) {
    if (c->network() == network) return c.get();
  }
  return nullptr;
}

Outcome outcomeOf(const journal::Answer& a) {
  if (a.code == codeOf(Answer::Success)) return a.txHash;
  return TransferError::passedOn(a.code, a.msg);
}

// A definite failure: nothing reached the chain, and a retry of the id gets this answer.
Outcome finalFailure(journal::Trail& trail, const TransferError& e) {
  return outcomeOf(trail.fail(answerOf(e)));
}

// A failure before anything was signed that a retry may redo: Sealwright out of reach.
Outcome retryableFailure(journal::Trail& trail, const TransferError& e) {
  return outcomeOf(trail.retryable(answerOf(e)));
}

}  // namespace

Pipeline::Pipeline(std::vector<std::shared_ptr<chain::Chain>> chains,
                   std::shared_ptr<SealwrightClient> sealwright,
                   std::shared_ptr<ledger::Ledger> ledger, chain::AssetTable assets,
                   std::shared_ptr<journal::Gate> journal, HeldNonce heldNonce)
    : chains_(std::move(chains)),
      sealwright_(std::move(sealwright)),
      ledger_(std::move(ledger)),
      assets_(std::move(assets)),
      journal_(std::move(journal)),
      heldNonce_(std::move(heldNonce)) {}

Outcome Pipeline::transfer(const Context& ctx, const CheckedTransfer& t) const {
  journal::Trail trail(journal_.get());
  if (auto early = trail.begin(journalRequest(t))) return outcomeOf(*early);
  return run(ctx, t, trail);
}

Outcome Pipeline::run(const Context& ctx, const CheckedTransfer& t, journal::Trail& trail) const {
  // Sealwright must manage the sender before anything is built.
  ::service::GetIndexRequest indexReq;
  indexReq.set_network(t.request.network());
  indexReq.set_address(t.from.text);
  auto index = sealwright_->GetIndex(ctx, indexReq);
  if (!index) {
    return retryableFailure(trail,
                            TransferError(Answer::SealwrightFailed, index.error().message()));
  }
  if (index->code() != codeOf(Answer::Success)) {
    return finalFailure(trail, TransferError::passedOn(index->code(), index->msg()));
  }

  const chain::Asset* asset = assets_.find(t.network, t.coin);
  if (!asset) return finalFailure(trail, TransferError(Answer::CoinNetworkMismatch));
  chain::Chain* chain = chainOf(chains_, t.network);
  if (!chain) {
    return finalFailure(trail, TransferError(Answer::TransferFailed, "no chain for this network"));
  }

  auto built = chain->build(*asset, t.from, t.to, t.amount);
  if (!built) return finalFailure(trail, failed(built.error()));
  auto text = chain->exchangeText(**built);
  if (!text) return finalFailure(trail, failed(text.error()));
  auto signedText = sign(ctx, t, *text);
  if (!signedText) {
    // Out of reach before it answered: nothing was signed that we hold, so a retry may
    // do it afresh. Any other answer stands.
    if (signedText.error().code() == codeOf(Answer::SealwrightFailed)) {
      return retryableFailure(trail, signedText.error());
    }
    return finalFailure(trail, signedText.error());
  }
  auto signedTx = chain->readSigned(*signedText);
  if (!signedTx) return finalFailure(trail, failed(signedTx.error()));
  // What Sealwright returned must be the transaction we built, signed by the sender.
  if (auto ok = chain->checkSigned(**built, **signedTx, t.from); !ok) {
    return finalFailure(trail, failed(ok.error()));
  }
  std::string txHash = chain->hashText(**built, **signedTx);
  // The hex text is made only for the journal that keeps it. So is the nonce: once written
  // with the bytes it stays taken until the entry ends, even if this process does not.
  if (trail.on()) {
    std::optional<std::uint64_t> nonce;
    if (heldNonce_ && t.network == chain::Network::Eth) nonce = heldNonce_(t.from);
    auto stop = trail.beforeBroadcast(txHash, hexEncode(chain->signedBytes(**signedTx)), nonce);
    if (stop) return outcomeOf(*stop);
  }
  if (auto sent = chain->submit(ctx, **signedTx); !sent) {
    // The node may have taken it all the same (a lost answer, a duplicate).
    auto after = trail.broadcastFailed(answerOf(failed(sent.error())), [&] {
      return chain->known(Context::withTimeout(Context::background(), kLookupTimeout), txHash);
    });
    if (after) return outcomeOf(*after);
  }

  bool written = record(t, txHash);
  return outcomeOf(trail.succeed(journal::Answer{std::string(codeOf(Answer::Success)),
                                                 std::string(messageOf(Answer::Success)), txHash},
                                 written));
}

Result<std::string, TransferError> Pipeline::sign(const Context& ctx, const CheckedTransfer& t,
                                                  const std::string& tx) const {
  ::service::SignRequest signReq;
  signReq.set_network(t.request.network());
  signReq.set_sender(t.from.text);
  signReq.set_tx(tx);
  auto resp = sealwright_->Sign(ctx, signReq);
  if (!resp) return TransferError(Answer::SealwrightFailed, resp.error().message());
  if (resp->code() != codeOf(Answer::Success)) {
    return TransferError::passedOn(resp->code(), resp->msg());
  }
  return std::move(*resp->mutable_signedtx());
}

bool Pipeline::record(const CheckedTransfer& t, const std::string& txHash) const {
  const auto& req = t.request;
  ledger::TransferRecord row;
  row.TxId = req.id();
  row.Network = req.network();
  row.Coin = req.coin();
  row.From = req.from();
  row.To = req.to();
  row.Amount = req.amount();
  row.TxHash = txHash;
  // The request and its hash, as both entries below carry them.
  log::Fields fields{{"id", req.id()},     {"network", req.network()}, {"coin", req.coin()},
                     {"from", req.from()}, {"to", req.to()},           {"amount", req.amount()},
                     {"txhash", txHash}};
  // The transaction is on its way whatever the ledger says; a lost row is logged with
  // everything needed to restore it (and with the journal, recovery writes it).
  bool written = true;
  if (auto saved = ledger_->insert(row); !saved) {
    written = false;
    log::Fields lost = fields;
    lost.emplace_back("err", saved.error().message());
    log::warn(log::serverLog(), "save transaction to mysql failed", lost);
  }
  log::info(log::serverLog(), "send transaction to chain", fields);
  return written;
}

journal::Request journalRequest(const CheckedTransfer& t) {
  const auto& req = t.request;
  return journal::Request{req.id(), req.network(), req.coin(), req.from(), req.to(), req.amount()};
}

std::shared_ptr<journal::ChainView> chainViewOver(std::vector<std::shared_ptr<chain::Chain>> chains,
                                                  std::chrono::milliseconds perCall) {
  auto find = [chains](const std::string& network) -> chain::Chain* {
    auto net = chain::parseNetwork(network);
    return net ? chainOf(chains, *net) : nullptr;
  };
  return std::make_shared<journal::FunctionChainView>(
      [find, perCall](const std::string& network, const std::string& txHash) -> Result<bool> {
        auto c = find(network);
        if (!c) return fail("no chain for network \"" + network + "\"");
        return c->known(Context::withTimeout(Context::background(), perCall), txHash);
      },
      [find, perCall](const std::string& network,
                      const std::string& signedTx) -> Result<journal::Rebroadcast> {
        auto c = find(network);
        if (!c) return fail("no chain for network \"" + network + "\"");
        auto bytes = hexDecode(signedTx);
        if (!bytes) return fail("the stored signed transaction is not hex");
        auto sent = c->resend(Context::withTimeout(Context::background(), perCall), *bytes);
        if (!sent) return sent.error();
        return journal::Rebroadcast{sent->accepted, sent->refusal};
      });
}

std::vector<std::shared_ptr<chain::Chain>> chainsOver(std::shared_ptr<const NodeSet> nodes,
                                                      std::uint64_t ethChainId,
                                                      const ChainExtras& extras) {
  return {eth::makeEthChain([nodes] { return nodes->currentEthClient(); }, BigInt(ethChainId),
                            extras.ethNonces, extras.ethWatch),
          tron::makeTronChain([nodes] { return nodes->currentTronClient(); }, extras.tronWatch)};
}

}  // namespace corvane::transfer
