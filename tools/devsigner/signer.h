#pragma once
// The development signer's logic, apart from gRPC: the five Sealwright calls over a
// keystore file. For development and tests only. Safe for concurrent calls.
//
// Answer codes: "200" success; "400" a request it cannot take (missing or malformed
// field, unsupported network, a tx that does not decode); "404" an unknown mnemonic or
// a key it does not hold; "409" a mnemonic name that exists already; "422" a TRON
// transaction whose owner is not the sender; "500" the keystore could not be written.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secp256k1.h"
#include "keys.h"
#include "keystore.h"
#include "sealwright.pb.h"

namespace corvane::log {
class Logger;
}

namespace corvane::devsigner {

// The logger of the signer's own lines ("devsigner").
log::Logger& signerLog();

// The address text of `network` in the form the signer records and answers: EIP-55 for
// "eth" (any-case hex is accepted; a mixed-case text must carry a valid checksum),
// Base58Check for "tron".
[[nodiscard]] Result<std::string> normalizeAddress(std::string_view network,
                                                   std::string_view address);

class Signer {
 public:
  // Reads the keystore at `path` (a missing file is an empty one) and re-derives every
  // recorded key, checking it against its recorded address.
  [[nodiscard]] static Result<std::unique_ptr<Signer>> open(std::string path);

  // Records a BIP-39 phrase's seed under `name` and the keys 0..keys-1 of both networks.
  // Importing the same phrase under the same name again only adds missing keys; a
  // different phrase under a taken name fails.
  [[nodiscard]] Status importMnemonic(const std::string& name, std::string_view phrase,
                                      std::int64_t keys);

  ::service::CreateMnemonicResponse CreateMnemonic(const ::service::CreateMnemonicRequest& req);
  ::service::KeyResponse CreateKey(const ::service::CreateKeyRequest& req);
  ::service::KeyResponse GetIndex(const ::service::GetIndexRequest& req);
  ::service::KeyResponse GetAddress(const ::service::GetAddressRequest& req);
  ::service::SignResponse Sign(const ::service::SignRequest& req);

  const std::string& path() const { return path_; }

 private:
  struct Held {
    std::string name;
    std::int64_t index = 0;
    keys::PrivateKey key{};
  };
  explicit Signer(std::string path) : path_(std::move(path)) {}
  // Derives, records and saves a key; the caller holds mu_.
  Result<KeyEntry> addKeyLocked(const std::string& name, const std::string& network,
                                std::int64_t index);
  std::optional<Held> heldKey(const std::string& network, const std::string& address) const;

  std::string path_;
  mutable std::mutex mu_;
  KeystoreData data_;
  // (network, normalized address) -> key.
  std::map<std::pair<std::string, std::string>, Held> held_;
};

// The signing step itself, exposed for tests and fuzzing. `tx` is exchange text.
// Ethereum: hex of the type-2 exchange JSON; returns it signed (v = yParity = recovery
// id, r, s, and "hash" the signed transaction's hash). TRON: hex of a Transaction;
// returns it with one 65-byte signature r || s || v (v = recovery id + 27) appended
// and raw_data byte for byte as received. Errors carry the refusal text.
[[nodiscard]] Result<std::string> signEth(std::string_view tx, const keys::PrivateKey& key);
[[nodiscard]] Result<std::string> signTron(std::string_view tx, const keys::PrivateKey& key);
// Fails when a TRX or TRC-20 contract of the TRON transaction `tx` names an owner other
// than `owner21`: the node would refuse the signature anyway, and a signer should not
// sign for someone else's account.
[[nodiscard]] Status checkTronOwner(std::string_view tx, std::span<const std::uint8_t> owner21);

// The raw_data bytes (field 1) of an encoded Transaction exactly as they stand on the
// wire. Fails unless there is exactly one, so that no protobuf merge rule decides
// what the node hashes.
[[nodiscard]] Result<std::string> rawDataBytes(std::string_view encodedTx);

}  // namespace corvane::devsigner
