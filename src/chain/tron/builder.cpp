/*
 * Turns a transfer request into a TRON transaction that a node builds, and checks the result
 * before anyone signs it. Addresses and amount are validated first, then the node is called, then
 * checkBuilt compares the contract it returned with the one requested. The transaction id is the
 * SHA-256 of the encoded raw_data, so the TRX path verifies the node's id while the token path
 * recomputes it after setting a fee limit. The later steps carry the transaction as hex text,
 * compare the signed raw_data with the built one, broadcast it and render the node's answer.
 * Nothing is kept between calls; the client is passed in.
 */
#include "chain/tron/builder.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <climits>
#include <limits>

#include "chain/erc20.h"
#include "chain/tron/address.h"
#include "common/hash.h"
#include "common/hex.h"
#include "common/text.h"

namespace corvane::tron {

namespace {

constexpr std::string_view kTransferTypeUrl = "type.googleapis.com/protocol.TransferContract";
constexpr std::string_view kTriggerTypeUrl = "type.googleapis.com/protocol.TriggerSmartContract";
constexpr std::size_t kSignatureSize = 65;

// Known fields in field-number order, unknown fields after them: the order a TRON node
// writes, so the bytes (and the SHA-256 over them) are the node's.
Result<std::string> encode(const google::protobuf::MessageLite& message) {
  // Protobuf counts encoded sizes in int, so a larger message cannot be serialized.
  if (message.ByteSizeLong() > static_cast<std::size_t>(INT_MAX)) {
    return fail(fmt::format("{} is too large to encode", message.GetTypeName()));
  }
  std::string out;
  {
    // The inner scope matters: the coded stream hands its unused buffer space back when it is
    // destroyed, so `out` has its true length only after the closing brace.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Fixes the order of map entries, which protobuf otherwise leaves open; equal messages must
    // give equal bytes for the comparisons and hashes here.
    coded.SetSerializationDeterministic(true);
    if (!message.SerializeToCodedStream(&coded) || coded.HadError()) {
      return fail(fmt::format("cannot encode {}", message.GetTypeName()));
    }
  }
  return out;
}

// The txid field holds the 32 raw digest bytes, not hex; tronTxHashText makes the readable form.
std::string digestText(const Hash32& h) { return std::string(h.begin(), h.end()); }

// A refusal at construction carries the node's own message text.
Status checkRefusal(const protocol::TransactionExtention& reply) {
  // A reply without a result, or with code 0, passes; checkBuilt then tests whether it holds a
  // transaction at all.
  if (!reply.has_result() || reply.result().code() == 0) return {};
  if (!reply.result().message().empty()) return fail(reply.result().message());
  // An empty text would leave the caller with nothing to go on.
  return fail(fmt::format("tron node refused the transaction (code {})",
                          static_cast<int>(reply.result().code())));
}

// The node's answer to a build call. It builds what Sealwright then signs, so what it
// built must be exactly the contract we asked for: one contract of the expected type
// whose parameter decodes to the request, field for field. An empty answer, or one that
// carries a refusal, fails first.
template <class Contract>
Status checkBuilt(const Result<protocol::TransactionExtention>& answer,
                  protocol::Transaction::Contract::ContractType type, std::string_view typeUrl,
                  const Contract& requested) {
  if (!answer) return answer.error();
  const protocol::TransactionExtention& reply = *answer;
  // A message with nothing set encodes to zero bytes, which is how an empty answer is recognised.
  if (reply.ByteSizeLong() == 0) return fail("bad transaction");
  if (Status s = checkRefusal(reply); !s) return s.error();
  if (!reply.has_transaction()) return fail("bad transaction: the node returned no transaction");
  if (!reply.transaction().has_raw_data()) {
    return fail("bad transaction: the node returned a transaction without raw_data");
  }
  const auto& raw = reply.transaction().raw_data();
  if (raw.contract_size() != 1) {
    return fail(fmt::format("bad transaction: {} contracts, want 1", raw.contract_size()));
  }
  const auto& contract = raw.contract(0);
  Contract built;
  // The type and the type URL are compared before parsing, because protobuf bytes of one message
  // type can often be parsed as another without an error.
  if (contract.type() != type || contract.parameter().type_url() != typeUrl ||
      !built.ParseFromString(contract.parameter().value())) {
    return fail("bad transaction: the node built a different kind of contract");
  }
  // Both sides go through the same encoder, so the field order in the node's bytes does not
  // matter, while any differing value does. Fields unknown to this schema survive parsing and also
  // count as a difference.
  auto builtBytes = encode(built);
  auto wantBytes = encode(requested);
  if (!builtBytes || !wantBytes || *builtBytes != *wantBytes) {
    return fail("bad transaction: the node built a different transfer than requested");
  }
  return {};
}

// Builds a token transfer as a call of the token's contract: the recipient and amount go into the
// call data, and the transaction itself is addressed to the contract. Bad input fails before the
// node is called. The returned reply differs from the node's in its fee limit and its txid.
Result<protocol::TransactionExtention> buildTrc20(TronClient& client, const std::string& from,
                                                  const std::string& to, const BigInt& amount,
                                                  std::string_view token) {
  auto recipient = decodeAddress(to);
  if (!recipient) return recipient.error();
  if (amount < 1) return fail("token amount must be greater than zero");
  // The call names the 20 account bytes, without the 0x41 that starts a TRON address.
  auto data = chain::erc20TransferCall(std::span<const std::uint8_t, 20>(recipient->data() + 1, 20),
                                       amount);
  if (!data) return fail("token amount out of range: it does not fit in 256 bits");

  auto owner = decodeAddress(from);
  if (!owner) return owner.error();
  auto contractAddress = decodeAddress(token);
  if (!contractAddress) return contractAddress.error();

  // Fields not set here keep their defaults, and the comparison in checkBuilt then demands the
  // same of the contract the node returns.
  protocol::TriggerSmartContract call;
  call.set_owner_address(toString(*owner));
  call.set_contract_address(toString(*contractAddress));
  call.set_data(toString(*data));

  auto reply = client.triggerContract(call);
  if (Status s = checkBuilt(reply, protocol::Transaction::Contract::TriggerSmartContract,
                            kTriggerTypeUrl, call);
      !s) {
    return s.error();
  }

  auto* raw = reply->mutable_transaction()->mutable_raw_data();
  // The fee limit is part of raw_data, so setting it changes the transaction id. It has to come
  // after checkBuilt, which proves that the transaction and its raw_data are present, and before
  // the hash below.
  raw->set_fee_limit(kTokenFeeLimit);
  auto rawBytes = encode(*raw);
  if (!rawBytes) return rawBytes.error();
  // Replaces the node's id, which belonged to the bytes without this fee limit.
  reply->set_txid(digestText(sha256(*rawBytes)));
  return std::move(*reply);
}

}  // namespace

// Builds a plain TRX transfer. The node's raw_data is returned unchanged, so its txid can be
// checked instead of recomputed as for tokens.
Result<protocol::TransactionExtention> buildTransferTrx(TronClient& client, const std::string& from,
                                                        const std::string& to,
                                                        const BigInt& amount) {
  auto owner = decodeAddress(from);
  if (!owner) return owner.error();
  auto recipient = decodeAddress(to);
  if (!recipient) return recipient.error();
  if (amount < 1) return fail("trx amount must be greater than zero");
  // The message field is a signed 64-bit integer, so this bound has to hold before the cast below.
  // The amount is in sun, 1000000 to one TRX: 9223372036854775807 passes, one more is refused.
  if (amount > std::numeric_limits<std::int64_t>::max()) {
    return fail("trx amount out of range: at most 9223372036854775807 sun");
  }

  protocol::TransferContract transfer;
  transfer.set_owner_address(toString(*owner));
  transfer.set_to_address(toString(*recipient));
  transfer.set_amount(static_cast<std::int64_t>(amount));

  auto reply = client.createTransaction2(transfer);
  if (Status s = checkBuilt(reply, protocol::Transaction::Contract::TransferContract,
                            kTransferTypeUrl, transfer);
      !s) {
    return s.error();
  }
  // The id reported for the transfer is the node's; it must be the one its bytes have, or
  // the ledger would record a hash the chain never sees.
  auto rawBytes = encode(reply->transaction().raw_data());
  if (!rawBytes) return rawBytes.error();
  // Both sides are raw digest bytes, so a hex text in the txid field would fail here.
  if (reply->txid() != digestText(sha256(*rawBytes))) {
    return fail("bad transaction: the node's txid is not the SHA-256 of its raw_data");
  }
  return std::move(*reply);
}

Result<protocol::TransactionExtention> buildTransfer(TronClient& client, const std::string& from,
                                                     const std::string& to, const BigInt& amount,
                                                     const chain::Asset& asset) {
  // For the native asset the contract text is not looked at; otherwise it must decode as a TRON
  // address, or buildTrc20 fails.
  if (asset.native()) return buildTransferTrx(client, from, to, amount);
  return buildTrc20(client, from, to, amount, asset.contract);
}

// Takes the token contract from a constant, so the caller passes no asset.
Result<protocol::TransactionExtention> buildTransferUsdtOfTron(TronClient& client,
                                                               const std::string& from,
                                                               const std::string& to,
                                                               const BigInt& amount) {
  return buildTrc20(client, from, to, amount, chain::kTronUsdt);
}

Result<protocol::TransactionExtention> buildTransferUsdcOfTron(TronClient& client,
                                                               const std::string& from,
                                                               const std::string& to,
                                                               const BigInt& amount) {
  return buildTrc20(client, from, to, amount, chain::kTronUsdc);
}

// Hex of the whole transaction, including any signatures it already holds, without a "0x" in
// front.
Result<std::string> marshalJTronTx(const protocol::Transaction& tx) {
  auto bytes = encode(tx);
  if (!bytes) return bytes.error();
  return hexEncode(*bytes);
}

Result<protocol::Transaction> unmarshalJTronTx(std::string_view text) {
  auto bytes = hexDecode(text);
  if (!bytes) return bytes.error();
  // ParseFromArray takes its length as an int, so the size is bounded before the cast.
  if (bytes->size() > static_cast<std::size_t>(INT_MAX)) {
    return fail("invalid TRON transaction: too large to decode");
  }
  protocol::Transaction tx;
  // Zero bytes parse as an empty Transaction, so success here says nothing about the content;
  // checkSignedTronTx is what demands signatures and raw_data.
  if (!tx.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    return fail("invalid TRON transaction: the bytes are not a valid Transaction encoding");
  }
  return tx;
}

// Expects the raw id bytes: 32 of them give "0x" and 64 hex digits.
std::string tronTxHashText(std::string_view txid) { return "0x" + hexEncode(txid); }

// Tests signatures for presence and size, then compares raw_data by its encoded bytes. Equal bytes
// have the same SHA-256, so the id reported for the built transaction also holds for the signed
// one.
Status checkSignedTronTx(const protocol::Transaction& unsignedTx,
                         const protocol::Transaction& signedTx) {
  if (signedTx.signature_size() == 0) return fail("signed transaction carries no signature");
  for (int i = 0; i < signedTx.signature_size(); ++i) {
    if (signedTx.signature(i).size() != kSignatureSize) {
      return fail(fmt::format("signed transaction: signature {} is {} bytes, want {}", i,
                              signedTx.signature(i).size(), kSignatureSize));
    }
  }
  // Reading an absent raw_data yields an empty default message, so presence is tested before the
  // comparison.
  if (!signedTx.has_raw_data()) return fail("signed transaction has no raw_data");
  auto want = encode(unsignedTx.raw_data());
  if (!want) return want.error();
  auto got = encode(signedTx.raw_data());
  if (!got) return got.error();
  if (*want != *got) return fail("signed transaction differs from the one sent for signing");
  return {};
}

Result<protocol::Return> broadcastTronTx(TronClient& client, const protocol::Transaction& tx) {
  return client.broadcastTransaction(tx);
}

// Writes the answer as a JSON object that leaves out default values; an answer with nothing set
// gives "{}". The message is bytes, so it goes in as base64, which needs no escaping: code 1 with
// message "abc" gives {"code":1,"message":"YWJj"}.
std::string tronReturnText(const protocol::Return& record) {
  std::string out = "{";
  auto member = [&out](std::string_view name, std::string_view value) {
    // Anything longer than the opening brace means a member was already written.
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":{}", name, value);
  };
  if (record.result()) member("result", "true");
  if (record.code() != 0) member("code", std::to_string(static_cast<int>(record.code())));
  if (!record.message().empty()) member("message", "\"" + base64Encode(record.message()) + "\"");
  out += '}';
  return out;
}

}  // namespace corvane::tron
