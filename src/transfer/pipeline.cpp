#include "transfer/pipeline.h"

#include <string>
#include <utility>

#include "chain/eth/chain.h"
#include "chain/tron/chain.h"
#include "log/log.h"
#include "transfer/node_set.h"

namespace corvane::transfer {

namespace {

// A chain step's failure: "1100" with the step's own text.
TransferError failed(const Error& e) { return TransferError(Answer::TransferFailed, e.message()); }

}  // namespace

Pipeline::Pipeline(std::vector<std::shared_ptr<chain::Chain>> chains,
                   std::shared_ptr<SealwrightClient> sealwright,
                   std::shared_ptr<ledger::Ledger> ledger, chain::AssetTable assets)
    : chains_(std::move(chains)),
      sealwright_(std::move(sealwright)),
      ledger_(std::move(ledger)),
      assets_(std::move(assets)) {}

chain::Chain* Pipeline::chainFor(chain::Network network) const {
  for (const auto& c : chains_) {
    if (c->network() == network) return c.get();
  }
  return nullptr;
}

Outcome Pipeline::transfer(const Context& ctx, const CheckedTransfer& t) const {
  // Sealwright must manage the sender before anything is built.
  ::service::GetIndexRequest indexReq;
  indexReq.set_network(t.request.network());
  indexReq.set_address(t.from.text);
  auto index = sealwright_->GetIndex(ctx, indexReq);
  if (!index) return TransferError(Answer::SealwrightFailed, index.error().message());
  if (index->code() != codeOf(Answer::Success)) {
    return TransferError::passedOn(index->code(), index->msg());
  }

  const chain::Asset* asset = assets_.find(t.network, t.coin);
  if (!asset) return TransferError(Answer::CoinNetworkMismatch);
  chain::Chain* chain = chainFor(t.network);
  if (!chain) return TransferError(Answer::TransferFailed, "no chain for this network");

  auto built = chain->build(*asset, t.from, t.to, t.amount);
  if (!built) return failed(built.error());
  auto text = chain->exchangeText(**built);
  if (!text) return failed(text.error());
  auto signedText = sign(ctx, t, *text);
  if (!signedText) return signedText.error();
  auto signedTx = chain->readSigned(*signedText);
  if (!signedTx) return failed(signedTx.error());
  // What Sealwright returned must be the transaction we built, signed by the sender.
  if (auto ok = chain->checkSigned(**built, **signedTx, t.from); !ok) return failed(ok.error());
  if (auto sent = chain->submit(ctx, **signedTx); !sent) return failed(sent.error());
  std::string txHash = chain->hashText(**built, **signedTx);

  record(t, txHash);
  return txHash;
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

void Pipeline::record(const CheckedTransfer& t, const std::string& txHash) const {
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
  // everything needed to restore it.
  if (auto saved = ledger_->insert(row); !saved) {
    log::Fields lost = fields;
    lost.emplace_back("err", saved.error().message());
    log::warn(log::serverLog(), "save transaction to mysql failed", lost);
  }
  log::info(log::serverLog(), "send transaction to chain", fields);
}

std::vector<std::shared_ptr<chain::Chain>> chainsOver(std::shared_ptr<const NodeSet> nodes,
                                                      std::uint64_t ethChainId) {
  return {eth::makeEthChain([nodes] { return nodes->currentEthClient(); }, BigInt(ethChainId)),
          tron::makeTronChain([nodes] { return nodes->currentTronClient(); })};
}

}  // namespace corvane::transfer
