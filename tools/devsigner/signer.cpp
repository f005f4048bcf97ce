/*
 * Creates and imports seeds, derives keys from them and signs Ethereum and TRON transactions.
 * Requests share two views of one state: data_, the image of the keystore file, and held_, which
 * maps a network and canonical address to a private key. Signer::open fills both, and addKeyLocked
 * extends both under mu_ once the file is saved. Sign goes from the sender text through
 * normalizeAddress and heldKey to signEth or signTron, which work on their arguments alone and
 * need no lock. Refusals travel as codes in the response.
 */
#include "signer.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "chain/eth/address.h"
#include "chain/eth/exchange.h"
#include "chain/eth/transaction.h"
#include "chain/tron/address.h"
#include "common/bigint.h"
#include "common/hash.h"
#include "log/log.h"
#include "tron/core.pb.h"

namespace corvane::devsigner {
namespace {

// Result codes are text in the responses. They are modelled on HTTP: 4xx for a request that cannot
// be met as sent, 500 for a failure on this side.
constexpr const char* kOk = "200";
constexpr const char* kBadRequest = "400";
constexpr const char* kNotFound = "404";
constexpr const char* kExists = "409";
constexpr const char* kNotOwner = "422";
constexpr const char* kInternal = "500";

// Caller text inside a message, as a JSON string: quoted, control characters escaped,
// invalid UTF-8 replaced, so that it cannot break the line of whoever relays it.
std::string quoteText(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Exact and case-sensitive: "ETH" is refused.
bool knownNetwork(std::string_view n) { return n == "eth" || n == "tron"; }

std::string unsupportedNetwork(std::string_view n) {
  return "unsupported network " + quoteText(n) + " (want \"eth\" or \"tron\")";
}

// One line per call; never a seed, a key or a signature.
void logCall(std::string_view call, const std::string& code, log::Fields fields,
             log::Where where = log::Where::current()) {
  // The code is added to the caller's fields here and also picks the level, so anything but "200"
  // is logged as a warning.
  fields.emplace_back("code", code);
  log::write(signerLog(), code == kOk ? log::Level::Info : log::Level::Warn, call, fields, where);
}

::service::KeyResponse keyAnswer(const std::string& code, const std::string& msg) {
  ::service::KeyResponse r;
  r.set_code(code);
  r.set_msg(msg);
  return r;
}

// "200" naming the key a call found or made.
::service::KeyResponse keyFound(const std::string& network, const std::string& name,
                                std::int64_t index, const std::string& address) {
  auto r = keyAnswer(kOk, "success");
  r.set_network(network);
  r.set_name(name);
  r.set_index(index);
  r.set_address(address);
  return r;
}

// Index 7 of "dev" on eth reads "dev"/eth/7, with the quotes around the name.
std::string keyText(const std::string& name, const std::string& network, std::int64_t index) {
  return quoteText(name) + "/" + network + "/" + std::to_string(index);
}

}  // namespace

log::Logger& signerLog() {
  // Built on the first call, which C++ makes thread-safe, so it does not depend on the order in
  // which static objects are set up.
  static log::Logger logger("devsigner");
  return logger;
}

// Gives the one spelling under which held_ stores an address. Lookups must pass through here, or a
// lower-case eth address would miss a key stored under its checksummed text.
Result<std::string> normalizeAddress(std::string_view network, std::string_view address) {
  if (network == "eth") {
    auto a = eth::parseAddress(address);
    if (!a) return fail("invalid eth address " + quoteText(address));
    std::string canonical = eth::checksumText(*a);
    std::string_view body = address.substr(2);
    // Only mixed case carries an EIP-55 checksum. A body whose letters are all lower or all upper
    // case is accepted as having none; one with both must match the canonical text exactly.
    bool lower = false, upper = false;
    for (char c : body) {
      lower |= (c >= 'a' && c <= 'f');
      upper |= (c >= 'A' && c <= 'F');
    }
    if (lower && upper && body != std::string_view(canonical).substr(2)) {
      return fail("eth address " + quoteText(address) + " has a wrong EIP-55 checksum");
    }
    return canonical;
  }
  if (network == "tron") {
    auto b = tron::decodeAddress(address);
    if (!b) return fail("invalid tron address " + quoteText(address));
    // Encodes the decoded bytes again, so the result has the same form as the other addresses
    // compared with it.
    return tron::addressText(*b);
  }
  return fail(unsupportedNetwork(network));
}

// Builds the Signer from the file and proves each recorded address by deriving it again. One
// mismatch fails the whole open. No lock is taken because no other thread can see the object yet.
Result<std::unique_ptr<Signer>> Signer::open(std::string path) {
  auto data = loadKeystore(path);
  if (!data) return data.error();
  std::unique_ptr<Signer> s(new Signer(std::move(path)));
  for (const KeyEntry& k : data->keys) {
    // Not null: parseKeystore refuses a key whose mnemonic is not in the file.
    const MnemonicEntry* m = data->mnemonic(k.name);
    auto key = networkKey(m->seed, k.network, k.index);
    if (!key)
      return fail("keystore: key " + keyText(k.name, k.network, k.index) + ": " +
                  key.error().message());
    auto addr = networkAddress(k.network, *key);
    if (!addr) return addr.error();
    // Compares text, so a recorded eth address must carry the checksummed spelling; the same
    // address in lower case is refused.
    if (*addr != k.address) {
      return fail("keystore: key " + keyText(k.name, k.network, k.index) + " derives " + *addr +
                  ", not the recorded " + k.address);
    }
    s->held_[{k.network, *addr}] = Held{k.name, k.index, *key};
  }
  // Must come after the loop, whose references point into data.
  s->data_ = std::move(*data);
  return s;
}

// The caller must hold mu_; this method does not lock it. A key that exists already is returned as
// it is, without a save, which makes creation repeatable.
Result<KeyEntry> Signer::addKeyLocked(const std::string& name, const std::string& network,
                                      std::int64_t index) {
  if (const KeyEntry* k = data_.key(name, network, index)) return *k;
  const MnemonicEntry* m = data_.mnemonic(name);
  if (!m) return fail("no mnemonic named " + quoteText(name));
  auto key = networkKey(m->seed, network, index);
  if (!key) return key.error();
  auto addr = networkAddress(network, *key);
  if (!addr) return addr.error();
  // Works on a copy and replaces data_ only after the save succeeded. If the save fails, memory
  // still matches the file and the key is not usable for signing.
  KeystoreData next = data_;
  next.keys.push_back({name, network, index, *addr});
  if (auto st = saveKeystore(path_, next); !st) return st.error();
  data_ = std::move(next);
  held_[{network, *addr}] = Held{name, index, *key};
  return data_.keys.back();
}

Status Signer::importMnemonic(const std::string& name, std::string_view phrase, std::int64_t keys) {
  if (name.empty()) return fail("the mnemonic needs a name");
  // This is a count, not an index, so 2^31 itself is allowed: the last index is then 2147483647.
  if (keys < 0 || keys > static_cast<std::int64_t>(kHardened)) return fail("bad key count");
  // The 2048 hashing rounds run before the lock is taken, so other requests do not wait for them.
  Seed seed = mnemonicToSeed(phrase);
  std::lock_guard lock(mu_);
  if (const MnemonicEntry* m = data_.mnemonic(name)) {
    // The same seed under the same name is no error. The import then goes on to the keys, so a
    // repeated run can add more.
    if (m->seed != seed) return fail("a different mnemonic is stored as " + quoteText(name));
  } else {
    KeystoreData next = data_;
    next.mnemonics.push_back({name, "imported", seed});
    if (auto st = saveKeystore(path_, next); !st) return st;
    data_ = std::move(next);
  }
  // Each new key is saved on its own: a count of 3 means up to six writes. If one fails, the
  // earlier keys stay recorded and a new run picks up from there.
  for (std::int64_t i = 0; i < keys; ++i) {
    for (const char* net : {"eth", "tron"}) {
      auto k = addKeyLocked(name, net, i);
      if (!k) return k.error();
    }
  }
  log::info(signerLog(), "import mnemonic", {{"name", name}, {"keys", keys}});
  return {};
}

::service::CreateMnemonicResponse Signer::CreateMnemonic(
    const ::service::CreateMnemonicRequest& req) {
  ::service::CreateMnemonicResponse r;
  // The exits of this method go through this helper, so each one sets code and message and leaves
  // one log line. The same pattern serves the other request methods.
  auto answer = [&](const char* code, std::string msg) {
    r.set_code(code);
    r.set_msg(std::move(msg));
    logCall("CreateMnemonic", code, {{"name", req.name()}, {"mnemonicType", req.mnemonictype()}});
    return r;
  };
  if (req.name().empty()) return answer(kBadRequest, "name is required");
  // Type 0 is the one kind this signer makes: a random 64-byte BIP-32 seed.
  if (req.mnemonictype() != 0) {
    return answer(kBadRequest, "unsupported mnemonicType " + std::to_string(req.mnemonictype()) +
                                   " (only 0, a random seed)");
  }
  std::random_device rd("/dev/urandom");
  Seed seed(64);
  // Each call yields 32 bits, so 16 rounds of 4 bytes fill the 64. The loop relies on the size
  // being a multiple of 4.
  for (std::size_t i = 0; i < seed.size(); i += 4) {
    std::uint32_t w = rd();
    std::memcpy(seed.data() + i, &w, 4);
  }
  std::lock_guard lock(mu_);
  // Checked under the same lock as the save below; otherwise two requests could both find the name
  // free.
  if (data_.mnemonic(req.name())) {
    return answer(kExists, "a mnemonic named " + quoteText(req.name()) + " exists already");
  }
  // Tries the seed before storing it, so one without a valid master key is never recorded under
  // the name.
  if (auto m = masterKey(seed); !m) return answer(kInternal, m.error().message());
  KeystoreData next = data_;
  next.mnemonics.push_back({req.name(), "random", std::move(seed)});
  if (auto st = saveKeystore(path_, next); !st) return answer(kInternal, st.error().message());
  data_ = std::move(next);
  return answer(kOk, "success");
}

::service::KeyResponse Signer::CreateKey(const ::service::CreateKeyRequest& req) {
  auto answer = [&](::service::KeyResponse r) {
    logCall("CreateKey", r.code(),
            {{"name", req.name()}, {"network", req.network()}, {"index", req.index()}});
    return r;
  };
  if (!knownNetwork(req.network()))
    return answer(keyAnswer(kBadRequest, unsupportedNetwork(req.network())));
  // The upper bound is the hardened bit. From 2147483648 on, the number would name a hardened
  // child instead of a plain account index.
  if (req.index() < 0 || req.index() >= static_cast<std::int64_t>(kHardened)) {
    return answer(keyAnswer(kBadRequest, "index must be between 0 and 2147483647"));
  }
  std::lock_guard lock(mu_);
  // Tested here although addKeyLocked tests it too, so that an unknown name answers 404 and not
  // the 500 used for its other failures.
  if (!data_.mnemonic(req.name())) {
    return answer(keyAnswer(kNotFound, "no mnemonic named " + quoteText(req.name())));
  }
  // Asking for a key that exists answers 200 with the same address, just like a new one.
  auto k = addKeyLocked(req.name(), req.network(), req.index());
  if (!k) return answer(keyAnswer(kInternal, k.error().message()));
  return answer(keyFound(k->network, k->name, k->index, k->address));
}

::service::KeyResponse Signer::GetAddress(const ::service::GetAddressRequest& req) {
  auto answer = [&](::service::KeyResponse r) {
    logCall("GetAddress", r.code(),
            {{"name", req.name()}, {"network", req.network()}, {"index", req.index()}});
    return r;
  };
  if (!knownNetwork(req.network()))
    return answer(keyAnswer(kBadRequest, unsupportedNetwork(req.network())));
  std::lock_guard lock(mu_);
  if (!data_.mnemonic(req.name())) {
    return answer(keyAnswer(kNotFound, "no mnemonic named " + quoteText(req.name())));
  }
  // No range check is needed, since an index outside the range matches no stored entry. The
  // pointer leads into data_, so the answer is built while the lock is still held.
  const KeyEntry* k = data_.key(req.name(), req.network(), req.index());
  if (!k) {
    return answer(keyAnswer(kNotFound, "no key " + keyText(req.name(), req.network(), req.index()) +
                                           " (create it with CreateKey)"));
  }
  return answer(keyFound(k->network, k->name, k->index, k->address));
}

// Returns a copy, so the caller can sign after the lock is released while other requests change
// the map.
std::optional<Signer::Held> Signer::heldKey(const std::string& network,
                                            const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = held_.find({network, address});
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

::service::KeyResponse Signer::GetIndex(const ::service::GetIndexRequest& req) {
  auto answer = [&](::service::KeyResponse r) {
    logCall("GetIndex", r.code(), {{"network", req.network()}, {"address", req.address()}});
    return r;
  };
  if (!knownNetwork(req.network()))
    return answer(keyAnswer(kBadRequest, unsupportedNetwork(req.network())));
  auto addr = normalizeAddress(req.network(), req.address());
  if (!addr) return answer(keyAnswer(kBadRequest, addr.error().message()));
  auto held = heldKey(req.network(), *addr);
  if (!held) {
    return answer(keyAnswer(kNotFound, "no key for " + *addr + " on " + req.network()));
  }
  // Answers with the canonical address, which may differ in letter case from the one the caller
  // sent.
  return answer(keyFound(req.network(), held->name, held->index, *addr));
}

::service::SignResponse Signer::Sign(const ::service::SignRequest& req) {
  ::service::SignResponse r;
  // Echoed before any check, so refusals carry them too, in the caller's own spelling.
  r.set_network(req.network());
  r.set_sender(req.sender());
  auto answer = [&](const char* code, std::string msg) {
    r.set_code(code);
    r.set_msg(std::move(msg));
    // Keeps a signed transaction out of any answer that is not a success.
    if (r.code() != kOk) r.clear_signedtx();
    logCall("Sign", code,
            {{"network", req.network()}, {"sender", req.sender()}, {"txChars", req.tx().size()}});
    return r;
  };
  if (!knownNetwork(req.network())) return answer(kBadRequest, unsupportedNetwork(req.network()));
  auto addr = normalizeAddress(req.network(), req.sender());
  if (!addr) return answer(kBadRequest, addr.error().message());
  auto held = heldKey(req.network(), *addr);
  if (!held) return answer(kNotFound, "no key for " + *addr + " on " + req.network());
  if (req.network() == "eth") {
    auto signedTx = signEth(req.tx(), held->key);
    if (!signedTx) return answer(kBadRequest, signedTx.error().message());
    r.set_signedtx(*signedTx);
    return answer(kOk, "success");
  }
  // The signed text stays in a local variable until the owner check passes. A transaction that
  // cannot be read or signed answers 400, one whose owner is not the sender 422.
  auto signedTx = signTron(req.tx(), held->key);
  if (!signedTx) return answer(kBadRequest, signedTx.error().message());
  auto owner = tron::decodeAddress(*addr);
  if (!owner) return answer(kInternal, owner.error().message());
  if (auto st = checkTronOwner(req.tx(), *owner); !st)
    return answer(kNotOwner, st.error().message());
  r.set_signedtx(*signedTx);
  return answer(kOk, "success");
}

// The hex text holds a JSON transaction, not RLP. The JSON is parsed here just to check its type;
// unmarshalJEthTx then decodes the original hex again.
Result<std::string> signEth(std::string_view tx, const keys::PrivateKey& key) {
  auto bytes = hexDecode(tx);
  if (!bytes) return fail("tx is not hex: " + bytes.error().message());
  nlohmann::json doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("tx is not a JSON transaction");
  auto type = doc.find("type");
  // Compares the exact text, so "0x02" and the number 2 are refused.
  if (type == doc.end() || !type->is_string() || type->get<std::string>() != "0x2") {
    return fail("only EIP-1559 transactions (\"type\": \"0x2\") are signed");
  }
  auto etx = eth::unmarshalJEthTx(tx);
  if (!etx) return fail("tx does not decode: " + etx.error().message());
  Hash32 digest = eth::signingHash(*etx);
  auto sig = keys::sign(digest, key);
  if (!sig) return sig.error();
  // An EIP-1559 signature carries the recovery id itself in v, without the 27 that signTron adds.
  etx->v = sig->recid;
  etx->r = fromBigEndian(sig->r);
  etx->s = fromBigEndian(sig->s);
  return eth::marshalJEthTx(*etx);
}

// Walks the top-level protobuf fields and returns field 1 exactly as it was sent. Parsing into a
// message and encoding it again could give other bytes, and the hash depends on each of them.
Result<std::string> rawDataBytes(std::string_view encodedTx) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(encodedTx.data()),
                                            static_cast<int>(encodedTx.size()));
  std::optional<std::string> raw;
  while (true) {
    std::uint32_t tag = in.ReadTag();
    // 0 both at the end and on a malformed tag; the position check below tells which.
    if (tag == 0) break;
    // A tag is the field number shifted left by 3 plus the wire type, so raw_data has tag 1 * 8 +
    // 2 = 10. Field 1 with another wire type is skipped like an unknown field.
    if (WireFormatLite::GetTagFieldNumber(tag) == 1 &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::uint32_t len = 0;
      std::string bytes;
      if (!in.ReadVarint32(&len) || !in.ReadString(&bytes, static_cast<int>(len))) {
        return fail("tx is not a TRON Transaction: truncated raw_data");
      }
      // A protobuf parser merges repeated copies of a message field, so the parsed transaction
      // would match neither copy.
      if (raw) return fail("tx holds raw_data more than once");
      raw = std::move(bytes);
      continue;
    }
    if (!WireFormatLite::SkipField(&in, tag)) return fail("tx is not a TRON Transaction");
  }
  // Stopping short of the end means the loop met a bad tag and not the end of the data.
  if (in.CurrentPosition() != static_cast<int>(encodedTx.size())) {
    return fail("tx is not a TRON Transaction");
  }
  if (!raw) return fail("tx has no raw_data");
  return *raw;
}

// Signs the SHA-256 of the raw_data bytes and returns the whole transaction as hex with the
// signature added. The bytes are compared before signing and again after encoding.
Result<std::string> signTron(std::string_view tx, const keys::PrivateKey& key) {
  auto bytes = hexDecode(tx);
  if (!bytes) return fail("tx is not hex: " + bytes.error().message());
  const std::string wire = toString(*bytes);
  protocol::Transaction t;
  if (!t.ParseFromString(wire)) return fail("tx is not a TRON Transaction");
  auto raw = rawDataBytes(wire);
  if (!raw) return raw.error();
  // A TRON node hashes its own re-encoding of raw_data. Sign only when that is the very
  // bytes we were given; otherwise the id Corvane reported would not be the one signed.
  std::string reencoded;
  if (!t.raw_data().SerializeToString(&reencoded) || reencoded != *raw) {
    return fail("tx raw_data is not in the encoding a TRON node hashes");
  }
  Hash32 digest = sha256(*raw);
  auto sig = keys::sign(digest, key);
  if (!sig) return sig.error();
  // The layout is r in bytes 0 to 31, s in 32 to 63, and the recovery id plus 27 in byte 64, so
  // ids 0 and 1 become 27 and 28.
  std::string s65(65, '\0');
  std::memcpy(s65.data(), sig->r.data(), 32);
  std::memcpy(s65.data() + 32, sig->s.data(), 32);
  s65[64] = static_cast<char>(sig->recid + 27);
  // Appends, so signatures already in the transaction are kept.
  t.add_signature(s65);
  std::string out;
  if (!t.SerializeToString(&out)) return fail("cannot encode the signed transaction");
  // Takes raw_data out of the finished output once more; a changed byte there would give the
  // transaction another id than the one signed.
  auto outRaw = rawDataBytes(out);
  if (!outRaw || *outRaw != *raw) return fail("signed transaction would change raw_data");
  return hexEncode(out);
}

// Compares the sender's raw address bytes with the owner named inside transfers and contract
// calls. A private key can sign any digest, so signing alone does not show that sender and owner
// agree.
Status checkTronOwner(std::string_view tx, std::span<const std::uint8_t> owner21) {
  auto bytes = hexDecode(tx);
  if (!bytes) return fail("tx is not hex: " + bytes.error().message());
  protocol::Transaction t;
  if (!t.ParseFromString(toString(*bytes))) return fail("tx is not a TRON Transaction");
  const std::string owner = toString(owner21);
  for (const auto& c : t.raw_data().contract()) {
    std::string contractOwner;
    if (c.type() == protocol::Transaction::Contract::TransferContract) {
      protocol::TransferContract tc;
      // The parameter's bytes are decoded according to the contract's type field; its type URL is
      // not consulted.
      if (!tc.ParseFromString(c.parameter().value())) return fail("malformed TransferContract");
      contractOwner = tc.owner_address();
    } else if (c.type() == protocol::Transaction::Contract::TriggerSmartContract) {
      protocol::TriggerSmartContract tc;
      if (!tc.ParseFromString(c.parameter().value())) {
        return fail("malformed TriggerSmartContract");
      }
      contractOwner = tc.owner_address();
    } else {
      continue;
    }
    // An empty or wrongly sized owner differs from the sender's bytes and ends here too. The
    // message shows a 21-byte owner as a TRON address and one of another length as plain hex.
    if (contractOwner != owner) {
      return fail("the transaction's owner " +
                  (contractOwner.size() == 21 ? tron::addressText(toBytes(contractOwner))
                                              : "0x" + hexEncode(contractOwner)) +
                  " is not the sender");
    }
  }
  return {};
}

}  // namespace corvane::devsigner
