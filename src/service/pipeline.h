#pragma once
// The transfer pipeline: what happens to a request after it passed the checks. Sender
// check with Sealwright, construction against the current node of the chain, signing,
// the check of what Sealwright signed, submission, the ledger row and the answer.
// Every outcome is an answer carrying a code; no failure writes a log entry.

#include <memory>

#include "common/bigint.h"
#include "common/context.h"
#include "corvane.pb.h"
#include "dao/ledger.h"
#include "service/node.h"
#include "service/sealwright.h"

namespace corvane::server {

class Pipeline {
 public:
  // All three are shared by every call and safe for concurrent use.
  Pipeline(std::shared_ptr<const NodeSource> node, std::shared_ptr<SealwrightClient> sealwright,
           std::shared_ptr<dao::Ledger> ledger);

  // `req` has passed the checks: network and coin are known texts, `from` and `to` hold
  // the normalized addresses, and `amount` is the parsed, positive request amount. The
  // answer's `req` is `req` as given.
  ::service::TransferResponse transfer(const Context& ctx, const ::service::TransferRequest& req,
                                       const BigInt& amount) const;

 private:
  std::shared_ptr<const NodeSource> node_;
  std::shared_ptr<SealwrightClient> sealwright_;
  std::shared_ptr<dao::Ledger> ledger_;
};

}  // namespace corvane::server
