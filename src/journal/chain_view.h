#pragma once
// A ChainView made of two functions, so that the code that owns the chain clients can
// hand recovery exactly what it needs and nothing more.

#include <functional>
#include <string>

#include "journal/recovery.h"

namespace corvane::journal {

class FunctionChainView final : public ChainView {
 public:
  using Known = std::function<Result<bool>(const std::string& network, const std::string& hash)>;
  using Send =
      std::function<Result<Rebroadcast>(const std::string& network, const std::string& signedTx)>;

  FunctionChainView(Known known, Send send) : known_(std::move(known)), send_(std::move(send)) {}

  Result<bool> known(const std::string& network, const std::string& txHash) override {
    return known_(network, txHash);
  }
  Result<Rebroadcast> rebroadcast(const std::string& network,
                                  const std::string& signedTx) override {
    return send_(network, signedTx);
  }

 private:
  Known known_;
  Send send_;
};

}  // namespace corvane::journal
