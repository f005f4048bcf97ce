// Sealwright's answers are outside input: GetIndex's code and message, Sign's code,
// message and signed text, and, for Ethereum, the signature itself. Each input alters one
// answer of an otherwise sound transfer and runs it through the checks, the pipeline and
// the answer. No answer may crash it; every answer keeps its rules (a code, valid UTF-8,
// a "200" recorded once with its hash, nothing recorded otherwise); and an Ethereum
// signature that is not the signer's own (or its other form, s and y-parity flipped)
// never gets "200", whatever r, s and y-parity it carries.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "chain/eth/exchange.h"
#include "chain/eth/transaction.h"
#include "pipeline_peers.h"

namespace {

using namespace corvane;
using fuzz::Fields;

const BigInt& curveOrder() {
  static const BigInt n("0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
  return n;
}

BigInt numberOf(const std::string& bytes) {
  return fromBigEndian(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& peers = fuzz::Peers::get();
  peers.reset();
  Fields in(data, size);
  const std::uint8_t which = in.byte();
  const bool eth = which & 1;
  const char* ethCoins[] = {"eth", "usdt", "usdc"};
  const char* tronCoins[] = {"trx", "usdt", "usdc"};
  const std::string coin = eth ? ethCoins[(which >> 1) % 3] : tronCoins[(which >> 1) % 3];
  auto req = fuzz::request(peers, eth ? chain::Network::Eth : chain::Network::Tron, coin, "1000");

  std::optional<eth::EthTx> signedByKey;  // the signer's own signature, for mode 4
  std::optional<eth::EthTx> altered;
  switch (in.byte() % 6) {
    case 0: {  // GetIndex answers with any code and message
      std::string code = in.field(), msg = in.field();
      peers.hooks.getIndex = [code, msg](::service::KeyResponse r) {
        r.set_code(code);
        r.set_msg(msg);
        return Result<::service::KeyResponse>(r);
      };
      break;
    }
    case 1: {  // the GetIndex or Sign call fails with any text
      std::string text = in.field();
      const bool atSign = in.byte() & 1;
      if (atSign) {
        peers.hooks.sign = [text](const ::service::SignRequest&, ::service::SignResponse) {
          return Result<::service::SignResponse>(fail(text));
        };
      } else {
        peers.hooks.getIndex = [text](::service::KeyResponse) {
          return Result<::service::KeyResponse>(fail(text));
        };
      }
      break;
    }
    case 2: {  // Sign answers with any code, message and signed text
      std::string code = in.field(), msg = in.field(), tx = in.field();
      peers.hooks.sign = [code, msg, tx](const ::service::SignRequest&, ::service::SignResponse r) {
        r.set_code(code);
        r.set_msg(msg);
        r.set_signedtx(tx);
        return Result<::service::SignResponse>(r);
      };
      break;
    }
    case 3: {  // the signed text with a piece of it replaced
      const std::size_t at = (std::size_t{in.byte()} << 8) | in.byte();
      const std::size_t cut = in.byte();
      std::string piece = in.field();
      peers.hooks.sign = [at, cut, piece](const ::service::SignRequest&,
                                          ::service::SignResponse r) {
        std::string tx = r.signedtx();
        const std::size_t from = std::min(at, tx.size());
        tx.replace(from, std::min(cut, tx.size() - from), piece);
        r.set_signedtx(tx);
        return Result<::service::SignResponse>(r);
      };
      break;
    }
    case 4:  // the answers as the signer gave them
      break;
    default: {  // Ethereum: the signed text carries another r, s and y-parity
      if (!eth) break;
      const BigInt r = numberOf(in.field()), s = numberOf(in.field()), v = numberOf(in.field());
      peers.hooks.sign = [&, r, s, v](const ::service::SignRequest&, ::service::SignResponse a) {
        auto tx = eth::unmarshalJEthTx(a.signedtx());
        if (!tx) std::abort();  // the signer's own text always reads
        signedByKey = *tx;
        tx->r = r;
        tx->s = s;
        tx->v = v;
        altered = *tx;
        auto text = eth::marshalJEthTx(*tx);
        if (text) a.set_signedtx(*text);
        return Result<::service::SignResponse>(a);
      };
      break;
    }
  }

  auto resp = peers.transfer(req);
  if (altered && resp.code() == "200") {
    // Only the signer's signature, or the same one with s and y-parity flipped, can be the
    // request's sender's.
    const auto& k = *signedByKey;
    const bool same = altered->r == k.r && altered->s == k.s && altered->v == k.v;
    const bool flipped =
        altered->r == k.r && altered->s == curveOrder() - k.s && altered->v == (k.v == 0 ? 1 : 0);
    if (!same && !flipped) std::abort();
    if (peers.eth->sent.size() != 1 || peers.eth->sent[0] != eth::binaryForm(*altered)) {
      std::abort();
    }
  }
  return 0;
}
