#pragma once
// The checks every Transfer request passes before anything leaves the process, and the
// address normalization `format`. What passes is a CheckedTransfer: the typed request
// the pipeline works on.

#include <string>
#include <string_view>

#include "chain/asset.h"
#include "chain/chain.h"
#include "common/bigint.h"
#include "common/result.h"
#include "corvane.pb.h"
#include "transfer/answer.h"

namespace corvane::transfer {

struct CheckedTransfer {
  chain::Network network;
  chain::Coin coin;  // any known coin: whether the network moves it is the pipeline's step
  chain::Account from;
  chain::Account to;
  BigInt amount;  // > 0
  // The request as the answer echoes it: `from` and `to` normalized, everything else as
  // received (the amount text too).
  ::service::TransferRequest request;
};

// Network, coin, addresses, amount, in that order; the first failure decides. Once both
// addresses normalize, `req.from` and `req.to` hold the normalized texts (also when the
// amount check fails afterwards); otherwise `req` is unchanged. On success `req` moves
// into the CheckedTransfer. The amount text is never rewritten.
[[nodiscard]] Result<CheckedTransfer, TransferError> checkRequest(::service::TransferRequest& req);

// The address as a request for `network` may give it: "eth" takes "0x" and exactly 40
// hex digits, all lower case, all upper case, or mixed case that is the correct EIP-55
// checksum; "tron" a Base58Check address starting with "T". Pure.
[[nodiscard]] Result<chain::Account> readAccount(chain::Network network, std::string_view address);
// readAccount's canonical text: the EIP-55 form, or the TRON address text.
[[nodiscard]] Result<std::string> format(chain::Network network, std::string_view address);

}  // namespace corvane::transfer
