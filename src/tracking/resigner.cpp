/*
 * Sends an unsigned replacement to Sealwright as text and parses the signed text that comes back.
 * The result is returned only after it passes the check against the caller's own unsigned
 * transaction and the sender's parsed address.
 */
#include "tracking/resigner.h"

#include <chrono>

#include "chain/eth/builder.h"
#include "chain/eth/exchange.h"

namespace corvane::tracking {

Result<eth::EthTx> SealwrightResigner::sign(const std::string& sender,
                                            const eth::EthTx& unsignedTx) {
  auto who = eth::parseAddress(sender);
  if (!who) return fail("invalid sender address: " + who.error().message());
  auto text = eth::marshalJEthTx(unsignedTx);
  if (!text) return text.error();
  ::service::SignRequest req;
  req.set_network("eth");
  req.set_sender(sender);
  req.set_tx(*text);
  // The limit is set here because the caller passes no context; without it a stalled signer could
  // hold the caller indefinitely.
  const Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(30));
  auto resp = sealwright_->Sign(ctx, req);
  if (!resp) return fail("sealwright: " + resp.error().message());
  if (resp->code() != "200") return fail("sealwright refused: " + resp->code() + " " + resp->msg());
  auto signedTx = eth::unmarshalJEthTx(resp->signedtx());
  if (!signedTx) return signedTx.error();
  if (auto ok = eth::checkSignedEthTx(unsignedTx, *signedTx, *who); !ok) return ok.error();
  return std::move(*signedTx);
}

}  // namespace corvane::tracking
