#pragma once
// What a transfer asks of a chain, step by step, whichever chain it is: build the
// unsigned transaction against the current node, write it as the exchange text that
// Sealwright signs, read the signed text back, check that what came back is what was
// built, submit it to the node current at that moment, and name its hash. One
// implementation per chain (eth::makeEthChain, tron::makeTronChain); the transfer pipeline is
// one straight line over this interface.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "chain/asset.h"
#include "common/bigint.h"
#include "common/context.h"
#include "common/hex.h"
#include "common/result.h"

namespace corvane::chain {

// An address that passed the request checks: the chain's binary form (20 bytes on
// Ethereum, 21 on TRON) and its canonical text (EIP-55, Base58Check).
struct Account {
  Bytes bytes;
  std::string text;
  bool operator==(const Account&) const = default;
};

// A transaction in the chain's own form (unsigned as built, or signed as read back).
// Only the chain that made it looks inside.
class Tx {
 public:
  virtual ~Tx() = default;
};

// `made` held in `Held`, the chain's own Tx type, or its error.
template <class Held, class T>
[[nodiscard]] Result<std::unique_ptr<Tx>> holdTx(Result<T> made) {
  if (!made) return made.error();
  return std::unique_ptr<Tx>(std::make_unique<Held>(std::move(*made)));
}

// What a broadcast of stored signed bytes came to, when the node answered at all.
struct Resent {
  bool accepted = false;
  std::string refusal;  // the node's reason when not accepted
};

class Chain {
 public:
  virtual ~Chain() = default;
  virtual Network network() const = 0;

  // Against the chain's current node, read for this step; fails without one.
  [[nodiscard]] virtual Result<std::unique_ptr<Tx>> build(const Asset& asset, const Account& from,
                                                          const Account& to,
                                                          const BigInt& amount) = 0;
  [[nodiscard]] virtual Result<std::string> exchangeText(const Tx& built) const = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Tx>> readSigned(std::string_view text) const = 0;
  // Fails unless `signedTx` is `built` signed by `sender`, as far as the chain can tell.
  [[nodiscard]] virtual Status checkSigned(const Tx& built, const Tx& signedTx,
                                           const Account& sender) const = 0;
  // To the node current now (the monitor may have replaced the builder's), under `ctx`
  // where the chain's client takes one.
  [[nodiscard]] virtual Status submit(const Context& ctx, const Tx& signedTx) = 0;
  // The transaction hash text the answer and the ledger carry.
  virtual std::string hashText(const Tx& built, const Tx& signedTx) const = 0;

  // The bytes `submit` sends for `signedTx`. The transfer journal keeps them, so that a
  // transfer whose outcome is unknown can be sent again exactly as signed, never re-signed.
  virtual Bytes signedBytes(const Tx& signedTx) const = 0;
  // Whether the current node has the transaction with this hash text, pending or mined.
  [[nodiscard]] virtual Result<bool> known(const Context& ctx, const std::string& txHash) = 0;
  // Sends bytes that signedBytes gave to the current node. An error when nothing can be
  // said (no node, the call failed); otherwise accepted or refused with the node's text.
  [[nodiscard]] virtual Result<Resent> resend(const Context& ctx, const Bytes& signedBytes) = 0;
};

}  // namespace corvane::chain
