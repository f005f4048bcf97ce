#include "transfer/metered.h"

#include <string>
#include <string_view>
#include <utility>

namespace corvane::transfer {

namespace {

using admin::Stage;
using admin::StageTimer;

class MeteredChain final : public chain::Chain {
 public:
  MeteredChain(std::shared_ptr<chain::Chain> inner, std::shared_ptr<admin::Metrics> metrics)
      : inner_(std::move(inner)),
        metrics_(std::move(metrics)),
        network_(chain::networkName(inner_->network())) {}

  chain::Network network() const override { return inner_->network(); }

  Result<std::unique_ptr<chain::Tx>> build(const chain::Asset& asset, const chain::Account& from,
                                           const chain::Account& to,
                                           const BigInt& amount) override {
    StageTimer timer(*metrics_, network_, Stage::Build);
    return inner_->build(asset, from, to, amount);
  }
  Result<std::string> exchangeText(const chain::Tx& built) const override {
    return inner_->exchangeText(built);
  }
  Result<std::unique_ptr<chain::Tx>> readSigned(std::string_view text) const override {
    return inner_->readSigned(text);
  }
  Status checkSigned(const chain::Tx& built, const chain::Tx& signedTx,
                     const chain::Account& sender) const override {
    return inner_->checkSigned(built, signedTx, sender);
  }
  Status submit(const Context& ctx, const chain::Tx& signedTx) override {
    StageTimer timer(*metrics_, network_, Stage::Submit);
    return inner_->submit(ctx, signedTx);
  }
  std::string hashText(const chain::Tx& built, const chain::Tx& signedTx) const override {
    return inner_->hashText(built, signedTx);
  }
  Bytes signedBytes(const chain::Tx& signedTx) const override {
    return inner_->signedBytes(signedTx);
  }
  Result<bool> known(const Context& ctx, const std::string& txHash) override {
    return inner_->known(ctx, txHash);
  }
  Result<chain::Resent> resend(const Context& ctx, const Bytes& signedBytes) override {
    return inner_->resend(ctx, signedBytes);
  }

 private:
  std::shared_ptr<chain::Chain> inner_;
  std::shared_ptr<admin::Metrics> metrics_;
  std::string_view network_;  // a static text
};

class MeteredSealwright final : public SealwrightClient {
 public:
  MeteredSealwright(std::shared_ptr<SealwrightClient> inner,
                    std::shared_ptr<admin::Metrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  // The request's network is the caller's text; the metrics bound its label values.
  Result<::service::KeyResponse> GetIndex(const Context& ctx,
                                          const ::service::GetIndexRequest& req) override {
    StageTimer timer(*metrics_, req.network(), Stage::SenderCheck);
    return inner_->GetIndex(ctx, req);
  }
  Result<::service::SignResponse> Sign(const Context& ctx,
                                       const ::service::SignRequest& req) override {
    StageTimer timer(*metrics_, req.network(), Stage::Sign);
    return inner_->Sign(ctx, req);
  }

 private:
  std::shared_ptr<SealwrightClient> inner_;
  std::shared_ptr<admin::Metrics> metrics_;
};

class MeteredLedger final : public ledger::Ledger {
 public:
  MeteredLedger(std::shared_ptr<ledger::Ledger> inner, std::shared_ptr<admin::Metrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  Status insert(ledger::TransferRecord& record) override {
    // The record's network outlives the timer (the insert does not change it).
    const std::string network = record.Network;
    StageTimer timer(*metrics_, network, Stage::LedgerInsert);
    Status saved = inner_->insert(record);
    timer.finish();
    // The caller logs the lost row; this counts it, so log and metrics agree.
    if (!saved) metrics_->ledgerWriteFailed();
    return saved;
  }

 private:
  std::shared_ptr<ledger::Ledger> inner_;
  std::shared_ptr<admin::Metrics> metrics_;
};

bool on(const std::shared_ptr<admin::Metrics>& metrics) { return metrics && metrics->enabled(); }

}  // namespace

std::shared_ptr<chain::Chain> meter(std::shared_ptr<chain::Chain> chain,
                                    std::shared_ptr<admin::Metrics> metrics) {
  if (!chain || !on(metrics)) return chain;
  return std::make_shared<MeteredChain>(std::move(chain), std::move(metrics));
}

std::vector<std::shared_ptr<chain::Chain>> meter(std::vector<std::shared_ptr<chain::Chain>> chains,
                                                 const std::shared_ptr<admin::Metrics>& metrics) {
  for (auto& c : chains) c = meter(std::move(c), metrics);
  return chains;
}

std::shared_ptr<SealwrightClient> meter(std::shared_ptr<SealwrightClient> sealwright,
                                        std::shared_ptr<admin::Metrics> metrics) {
  if (!sealwright || !on(metrics)) return sealwright;
  return std::make_shared<MeteredSealwright>(std::move(sealwright), std::move(metrics));
}

std::shared_ptr<ledger::Ledger> meter(std::shared_ptr<ledger::Ledger> ledger,
                                      std::shared_ptr<admin::Metrics> metrics) {
  if (!ledger || !on(metrics)) return ledger;
  return std::make_shared<MeteredLedger>(std::move(ledger), std::move(metrics));
}

}  // namespace corvane::transfer
