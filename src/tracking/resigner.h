#pragma once
// Replacement transactions signed by Sealwright, checked like a transfer's: every field
// but the signature must be the unsigned replacement, and the signature must recover to
// the sender.

#include <memory>

#include "tracking/tracker.h"
#include "transfer/sealwright.h"

namespace corvane::tracking {

class SealwrightResigner final : public Resigner {
 public:
  explicit SealwrightResigner(std::shared_ptr<transfer::SealwrightClient> sealwright)
      : sealwright_(std::move(sealwright)) {}
  Result<eth::EthTx> sign(const std::string& sender, const eth::EthTx& unsignedTx) override;

 private:
  std::shared_ptr<transfer::SealwrightClient> sealwright_;
};

}  // namespace corvane::tracking
