/*
 * Turns a transfer request into an unsigned EIP-1559 transaction, then verifies and sends the
 * signed copy. The transfer builders decide between a plain value transfer and a token call, and
 * both end in createTransaction, whose draft estimateGas completes from the node's answers. Once
 * the signature is back, checkSignedEthTx compares the two transactions and recovers the signer;
 * it has to run before submitEthTx, which sends whatever it is given.
 */
#include "chain/eth/builder.h"

#include <chrono>
#include <cstring>

#include "chain/erc20.h"
#include "common/hex.h"
#include "common/secp256k1.h"

namespace corvane::eth {
namespace {

Address mustParse(std::string_view text) {
  // Only for the constants below, which are valid by construction.
  return *parseAddress(text);
}

// Both bounds are inclusive: 0 and 2^256 - 1 pass. The two messages keep apart the cases that
// erc20TransferCall folds into one nullopt.
[[nodiscard]] Status checkAmount(const BigInt& amount) {
  if (amount < 0) return fail("amount must not be negative");
  if (amount > maxUint256()) return fail("amount does not fit in 256 bits");
  return {};
}

[[nodiscard]] Result<EthTx> buildTransferTo(EthClient& client, const std::string& from,
                                            const std::string& to, const BigInt& amount,
                                            const std::optional<Address>& token,
                                            const BigInt& chainId,
                                            std::optional<std::uint64_t> nonce) {
  // The amount is checked first, so when the amount and an address are both bad, the amount is
  // what gets reported.
  if (auto ok = checkAmount(amount); !ok) return ok.error();
  auto sender = parseAddress(from);
  if (!sender) return fail("invalid sender address: " + sender.error().message());
  auto recipient = parseAddress(to);
  if (!recipient) return fail("invalid recipient address: " + recipient.error().message());
  if (!token) return createTransaction(client, *sender, *recipient, amount, {}, chainId, nonce);
  auto data = packTransfer(*recipient, amount);
  if (!data) return data.error();
  // For a token the transaction goes to the contract with value 0; the recipient and the amount
  // exist only inside the call data.
  return createTransaction(client, *sender, *token, 0, *data, chainId, nonce);
}

// A read the client left out: none does unless an earlier one ended the build, so this
// only shows a client that broke that rule.
template <class T>
Result<T> made(std::optional<Result<T>> read, const char* method) {
  // The outer optional says whether the read was made at all, the inner Result how it went.
  if (!read) return fail(std::string(method) + " was not made");
  return std::move(*read);
}

// The lookup is dereferenced unchecked, so pass only coins that the asset table lists for
// Ethereum.
const chain::Asset& assetOf(chain::Coin coin) {
  return *chain::findAsset(chain::Network::Eth, coin);
}

}  // namespace

// Both addresses are filled during static initialization, so initializers of globals in other
// source files must not read them.
const Address ethUsdt = mustParse(chain::kEthUsdt);
const Address ethUsdc = mustParse(chain::kEthUsdc);

Result<Bytes> packTransfer(const Address& recipient, const BigInt& amount) {
  // Checked here as well because packTransfer can be called directly, without buildTransferTo
  // having looked at the amount.
  if (auto ok = checkAmount(amount); !ok) return fail("abi: " + ok.error().message());
  auto data = chain::erc20TransferCall(recipient, amount);
  if (!data) return fail("abi: amount does not fit in 256 bits");
  return std::move(*data);
}

Result<EthTx> buildTransfer(EthClient& client, const std::string& from, const std::string& to,
                            const BigInt& amount, const chain::Asset& asset, const BigInt& chainId,
                            std::optional<std::uint64_t> nonce) {
  if (asset.native()) {
    return buildTransferTo(client, from, to, amount, std::nullopt, chainId, nonce);
  }
  auto contract = parseAddress(asset.contract);
  if (!contract) return fail("invalid token contract: " + contract.error().message());
  return buildTransferTo(client, from, to, amount, *contract, chainId, nonce);
}

Result<EthTx> buildTransferEth(EthClient& client, const std::string& from, const std::string& to,
                               const BigInt& amount) {
  return buildTransfer(client, from, to, amount, assetOf(chain::Coin::Eth));
}

Result<EthTx> buildTransferUsdtOfEth(EthClient& client, const std::string& from,
                                     const std::string& to, const BigInt& amount) {
  return buildTransfer(client, from, to, amount, assetOf(chain::Coin::Usdt));
}

Result<EthTx> buildTransferUsdcOfEth(EthClient& client, const std::string& from,
                                     const std::string& to, const BigInt& amount) {
  return buildTransfer(client, from, to, amount, assetOf(chain::Coin::Usdc));
}

Result<EthTx> createTransaction(EthClient& client, const Address& from,
                                const std::optional<Address>& to, const BigInt& value,
                                const Bytes& data, const BigInt& chainId,
                                std::optional<std::uint64_t> nonce) {
  EthTx draft;
  draft.chainId = chainId;
  draft.to = to;
  draft.value = value;
  draft.data = data;
  if (auto ok = estimateGas(client, from, draft, nonce); !ok) return ok.error();
  return draft;
}

Status estimateGas(EthClient& client, const Address& from, EthTx& draft,
                   std::optional<std::uint64_t> nonce) {
  // The deadline starts from the background context, so no caller's cancellation reaches these
  // reads.
  const Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(30));
  DraftReads reads =
      client.draftReads(ctx, CallMsg{from, draft.to, draft.value, draft.data}, !nonce.has_value());
  // The first failure in the order of the reads is the answer, however many failed and
  // whether they were made one by one or together.
  auto header = made(std::move(reads.header), "eth_getBlockByNumber");
  if (!header) return header.error();
  // This test comes before the tip is looked at, because the one-by-one draftReads stops at such a
  // header and leaves the tip unset.
  if (!header->baseFeePerGas) {
    return fail("latest block has no baseFeePerGas: the node does not support EIP-1559 fees");
  }
  auto tip = made(std::move(reads.tip), "eth_maxPriorityFeePerGas");
  if (!tip) return tip.error();
  // With a base fee of 10 gwei and a tip of 2, the cap is 22 gwei. The full tip is still paid
  // after the base fee doubles, which takes six full blocks in a row at 12.5% each.
  BigInt feeCap = *tip + 2 * *header->baseFeePerGas;
  auto gas = made(std::move(reads.gas), "eth_estimateGas");
  if (!gas) return gas.error();
  if (!nonce) {
    auto pending = made(std::move(reads.nonce), "eth_getTransactionCount");
    if (!pending) return pending.error();
    nonce = *pending;
  }
  // The draft is written only from here on, after the last read that can fail, which is what keeps
  // it untouched on an error.
  draft.nonce = *nonce;
  draft.gas = *gas;
  draft.maxFeePerGas = feeCap;
  draft.maxPriorityFeePerGas = *tip;
  return {};
}

Status checkSignedEthTx(const EthTx& unsignedTx, const EthTx& signedTx, const Address& sender) {
  // The order of this table decides which field is named when several differ, since the loop stops
  // at the first mismatch.
  struct Field {
    const char* name;
    bool equal;
  } const fields[] = {
      {"chainId", unsignedTx.chainId == signedTx.chainId},
      {"nonce", unsignedTx.nonce == signedTx.nonce},
      {"maxPriorityFeePerGas", unsignedTx.maxPriorityFeePerGas == signedTx.maxPriorityFeePerGas},
      {"maxFeePerGas", unsignedTx.maxFeePerGas == signedTx.maxFeePerGas},
      {"gas", unsignedTx.gas == signedTx.gas},
      {"to", unsignedTx.to == signedTx.to},
      {"value", unsignedTx.value == signedTx.value},
      {"input", unsignedTx.data == signedTx.data},
      {"accessList", unsignedTx.accessList == signedTx.accessList},
  };
  for (const auto& f : fields) {
    if (!f.equal) {
      return fail(std::string("signed transaction differs from the one sent for signing: ") +
                  f.name);
    }
  }
  // All three at zero means the text came back unsigned, which gets its own message instead of the
  // invalid-values one below.
  if (signedTx.v == 0 && signedTx.r == 0 && signedTx.s == 0) {
    return fail("signed transaction carries no signature");
  }
  // v is the bare y-parity of a typed transaction, 0 or 1, not the 27/28 form of legacy
  // signatures.
  if (signedTx.v != 0 && signedTx.v != 1) return fail("invalid transaction v, r, s values");
  // A value that does not fit in 32 bytes yields nothing here, so the copies below can rely on
  // exactly 32 bytes each.
  auto r = toBigEndian(signedTx.r, 32);
  auto s = toBigEndian(signedTx.s, 32);
  if (!r || !s) return fail("invalid transaction v, r, s values");
  secp::Signature sig;
  std::memcpy(sig.r.data(), r->data(), 32);
  std::memcpy(sig.s.data(), s->data(), 32);
  sig.recid = signedTx.v == 1 ? 1 : 0;
  auto pub = secp::recover(signingHash(signedTx), sig);
  if (!pub) return fail("signature does not recover to the sender: " + pub.error().message());
  // Recovery succeeds for nearly any well-formed signature and merely yields a different key, so
  // this comparison is what ties the signature to the sender.
  if (secp::addressOf(*pub) != sender) {
    return fail("signature does not recover to the sender: recovered " +
                checksumText(secp::addressOf(*pub)) + ", expected " + checksumText(sender));
  }
  return {};
}

Status submitEthTx(EthClient& client, const Context& ctx, const EthTx& tx) {
  return client.sendRawTransaction(ctx, binaryForm(tx));
}

std::string ethTxHashText(const EthTx& tx) { return "0x" + hexEncode(txHash(tx)); }

}  // namespace corvane::eth
