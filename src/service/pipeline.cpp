/*
 * Carries one checked transfer from the sender check to its answer. Pipeline::transfer asks
 * Sealwright about the sender, then hands over to sendEth or sendTron, which build, get signed,
 * compare and submit the transaction. A step that fails produces a finished response, which
 * travels up through Signed or Submitted and is returned before any later step runs. Nothing is
 * submitted until the signed text has been read back and compared with what was built. After
 * submission the answer is success, even if the ledger row cannot be saved.
 */
#include "service/pipeline.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "chain/eth/address.h"
#include "log/log.h"
#include "service/checks.h"
#include "service/eth.h"
#include "service/tron.h"

namespace corvane::server {

namespace {

using ::service::TransferRequest;
using ::service::TransferResponse;

// Local names for the shared codes. An unknown coin and a known coin on the wrong network both
// answer "1102"; only the msg tells them apart.
constexpr std::string_view kCodeChainFailed = kCodeTransferFailed;
constexpr std::string_view kCodeCoinMismatch = kCodeCoin;
constexpr std::string_view kCodeSealwrightFailed = kCodeSealwrightRpc;
constexpr std::string_view kMsgCoinMismatch = kMsgCoinNetworkMismatch;

// A text field that is not UTF-8 makes the whole answer unreadable to the caller's
// protobuf decoder, and error texts carry node bytes as they came (a TRON refusal's
// message, a status description). Each byte that is not part of a well-formed sequence
// becomes U+FFFD; valid text passes unchanged.
std::string validUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    // The lead byte gives the length and the first bits of the code point; min is the smallest
    // value that needs that length. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9, which passes; C0
    // AF gives 0x2F, below 0x80, and fails as overlong. A stray continuation byte matches no
    // branch, so len stays 0 and it is refused.
    if (lead < 0x80) {
      len = 1;
      cp = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      len = 2;
      cp = lead & 0x1f;
      min = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      len = 3;
      cp = lead & 0x0f;
      min = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      len = 4;
      cp = lead & 0x07;
      min = 0x10000;
    }
    // A sequence cut off by the end of the text fails here, which also keeps the loop from reading
    // past the end.
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto next = static_cast<unsigned char>(in[i + k]);
      ok = (next & 0xc0) == 0x80;
      cp = (cp << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    ok = ok && cp >= min && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      // Only one byte is skipped, so a good character right after a broken lead survives: C3 41
      // becomes U+FFFD followed by "A".
      ++i;
    }
  }
  return out;
}

// Builds each response of the pipeline, so msg is valid UTF-8 whichever service or node it came
// from. Refusals leave txHash empty.
TransferResponse answer(const TransferRequest& req, std::string_view code, std::string_view msg,
                        std::string txHash = {}) {
  TransferResponse resp;
  *resp.mutable_req() = req;
  resp.set_code(std::string(code));
  resp.set_msg(validUtf8(msg));
  resp.set_txhash(std::move(txHash));
  return resp;
}

// A finished answer, or the hash text of a transaction that reached the chain.
struct Submitted {
  // When set, txHash is empty and the transfer ends with this response.
  std::optional<TransferResponse> failure;
  std::string txHash;
};

Submitted failed(TransferResponse resp) { return {std::move(resp), {}}; }

// Sealwright's signed exchange text, or the answer that ends the transfer.
struct Signed {
  std::optional<TransferResponse> failure;
  std::string signedTx;
};

// Separates two kinds of failure: a call that did not complete answers "1103" with the call's
// error text, while a refusal by Sealwright passes on its own code and msg. The signed text is not
// examined here; the callers read it back and compare it.
Signed sign(SealwrightClient& sealwright, const Context& ctx, const TransferRequest& req,
            const std::string& tx) {
  ::service::SignRequest signReq;
  signReq.set_network(req.network());
  signReq.set_sender(req.from());
  signReq.set_tx(tx);
  auto resp = sealwright.Sign(ctx, signReq);
  if (!resp) return {answer(req, kCodeSealwrightFailed, resp.error().message()), {}};
  if (resp->code() != kCodeSuccess) return {answer(req, resp->code(), resp->msg()), {}};
  return {std::nullopt, resp->signedtx()};
}

Submitted sendEth(const NodeSource& node, SealwrightClient& sealwright, const Context& ctx,
                  const TransferRequest& req, const BigInt& amount) {
  const std::string& coin = req.coin();
  // The request checks accept any known coin on either network, so "trx" on "eth" gets this far
  // and is refused before a node is asked.
  if (coin != "eth" && coin != "usdt" && coin != "usdc") {
    return failed(answer(req, kCodeCoinMismatch, kMsgCoinMismatch));
  }
  auto client = node.currentEthClient();
  if (!client) return failed(answer(req, kCodeChainFailed, "no active eth node"));
  Result<eth::EthTx> built =
      coin == "eth"    ? eth::buildTransferEth(*client, req.from(), req.to(), amount)
      : coin == "usdc" ? eth::buildTransferUsdcOfEth(*client, req.from(), req.to(), amount)
                       : eth::buildTransferUsdtOfEth(*client, req.from(), req.to(), amount);
  // Signing can take a while, and the monitor may replace and close this client meanwhile. The
  // reference is dropped now and the current client fetched again for submission, so the
  // transaction may go out through another node than the one it was built with.
  client.reset();
  if (!built) return failed(answer(req, kCodeChainFailed, built.error().message()));
  auto text = eth::marshalJEthTx(*built);
  if (!text) return failed(answer(req, kCodeChainFailed, text.error().message()));

  auto signedText = sign(sealwright, ctx, req, *text);
  if (signedText.failure) return failed(std::move(*signedText.failure));

  auto signedTx = eth::unmarshalJEthTx(signedText.signedTx);
  if (!signedTx) return failed(answer(req, kCodeChainFailed, signedTx.error().message()));
  // The address is needed in binary form, because the check below compares it with the one
  // recovered from the signature.
  auto sender = eth::parseAddress(req.from());
  if (!sender) return failed(answer(req, kCodeChainFailed, sender.error().message()));
  // What Sealwright returned must be the transaction we built, signed by the sender.
  if (auto ok = eth::checkSignedEthTx(*built, *signedTx, *sender); !ok) {
    return failed(answer(req, kCodeChainFailed, ok.error().message()));
  }

  client = node.currentEthClient();
  if (!client) return failed(answer(req, kCodeChainFailed, "no active eth node"));
  if (auto sent = eth::submitEthTx(*client, ctx, *signedTx); !sent) {
    return failed(answer(req, kCodeChainFailed, sent.error().message()));
  }
  // An Ethereum transaction hash covers the signature, so it is taken from the signed transaction
  // and not from the one built earlier.
  return {std::nullopt, eth::ethTxHashText(*signedTx)};
}

Submitted sendTron(const NodeSource& node, SealwrightClient& sealwright, const Context& ctx,
                   const TransferRequest& req, const BigInt& amount) {
  // Same course as sendEth, with "eth" refused in place of "trx".
  const std::string& coin = req.coin();
  if (coin != "trx" && coin != "usdt" && coin != "usdc") {
    return failed(answer(req, kCodeCoinMismatch, kMsgCoinMismatch));
  }
  auto client = node.currentTronClient();
  if (!client) return failed(answer(req, kCodeChainFailed, "no active tron node"));
  Result<protocol::TransactionExtention> built =
      coin == "trx"    ? tron::buildTransferTrx(*client, req.from(), req.to(), amount)
      : coin == "usdc" ? tron::buildTransferUsdcOfTron(*client, req.from(), req.to(), amount)
                       : tron::buildTransferUsdtOfTron(*client, req.from(), req.to(), amount);
  client.reset();
  if (!built) return failed(answer(req, kCodeChainFailed, built.error().message()));
  // A reference into `built`, which therefore has to stay alive and unchanged until the signed
  // transaction has been compared.
  const protocol::Transaction& unsignedTx = built->transaction();
  auto text = tron::marshalJTronTx(unsignedTx);
  if (!text) return failed(answer(req, kCodeChainFailed, text.error().message()));
  // A TRON transaction id covers the raw data without the signatures, so it is already final
  // before signing.
  std::string txHash = tron::tronTxHashText(built->txid());

  auto signedText = sign(sealwright, ctx, req, *text);
  if (signedText.failure) return failed(std::move(*signedText.failure));

  auto signedTx = tron::unmarshalJTronTx(signedText.signedTx);
  if (!signedTx) return failed(answer(req, kCodeChainFailed, signedTx.error().message()));
  // The reported hash is the id of the raw data we built; the signed one must match it.
  if (auto ok = tron::checkSignedTronTx(unsignedTx, *signedTx); !ok) {
    return failed(answer(req, kCodeChainFailed, ok.error().message()));
  }

  // Fetched anew for the same reason as in sendEth.
  client = node.currentTronClient();
  if (!client) return failed(answer(req, kCodeChainFailed, "no active tron node"));
  auto ret = tron::broadcastTronTx(*client, *signedTx);
  if (!ret) return failed(answer(req, kCodeChainFailed, ret.error().message()));
  // A call that went through can still carry a refusal, so both the code and the flag must agree.
  // The flag defaults to false in protobuf, so an empty reply counts as refused.
  if (ret->code() != protocol::Return::SUCCESS || !ret->result()) {
    return failed(answer(req, kCodeChainFailed, tron::tronReturnText(*ret)));
  }
  return {std::nullopt, std::move(txHash)};
}

}  // namespace

Pipeline::Pipeline(std::shared_ptr<const NodeSource> node,
                   std::shared_ptr<SealwrightClient> sealwright,
                   std::shared_ptr<dao::Ledger> ledger)
    : node_(std::move(node)), sealwright_(std::move(sealwright)), ledger_(std::move(ledger)) {}

TransferResponse Pipeline::transfer(const Context& ctx, const TransferRequest& req,
                                    const BigInt& amount) const {
  ::service::GetIndexRequest indexReq;
  indexReq.set_network(req.network());
  indexReq.set_address(req.from());
  // Asked first, so a sender Sealwright refuses costs no node call. Of a reply, only the code and
  // msg are used.
  auto index = sealwright_->GetIndex(ctx, indexReq);
  if (!index) return answer(req, kCodeSealwrightFailed, index.error().message());
  if (index->code() != kCodeSuccess) return answer(req, index->code(), index->msg());

  // Anything but "eth" is treated as TRON, which relies on the network having been checked
  // beforehand.
  Submitted sent = req.network() == "eth" ? sendEth(*node_, *sealwright_, ctx, req, amount)
                                          : sendTron(*node_, *sealwright_, ctx, req, amount);
  if (sent.failure) return std::move(*sent.failure);

  dao::Transaction record;
  record.TxId = req.id();
  record.Network = req.network();
  record.Coin = req.coin();
  record.From = req.from();
  record.To = req.to();
  // The row keeps the amount as the request wrote it, not the parsed number.
  record.Amount = req.amount();
  // Copied, since the log entries and the answer still need the hash; it is moved only in the
  // final return.
  record.TxHash = sent.txHash;
  // The transaction is on its way whatever the ledger says; a lost row is logged with
  // everything needed to restore it.
  if (auto saved = ledger_->CreateTransaction(record); !saved) {
    log::warn(log::serverLog(), "save transaction to mysql failed",
              {{"id", req.id()},
               {"network", req.network()},
               {"coin", req.coin()},
               {"from", req.from()},
               {"to", req.to()},
               {"amount", req.amount()},
               {"txhash", sent.txHash},
               {"err", saved.error().message()}});
  }
  log::info(log::serverLog(), "send transaction to chain",
            {{"id", req.id()},
             {"network", req.network()},
             {"coin", req.coin()},
             {"from", req.from()},
             {"to", req.to()},
             {"amount", req.amount()},
             {"txhash", sent.txHash}});
  return answer(req, kCodeSuccess, kMsgSuccess, std::move(sent.txHash));
}

}  // namespace corvane::server
