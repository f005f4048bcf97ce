#pragma once
// The development signer's keystore: a JSON file of named seeds and the keys created
// from them. Development only: the seeds are stored unencrypted, protected by the file
// mode alone (0600). Every change is written atomically (temp file, fsync, rename), so
// a crash leaves either the old or the new file, never a torn one.
//
//   {"version":1,
//    "mnemonics":[{"name":"dev","origin":"imported","seed":"<128 hex digits>"}],
//    "keys":[{"name":"dev","network":"eth","index":0,"address":"0x..."}]}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "hd.h"

namespace corvane::devsigner {

struct MnemonicEntry {
  std::string name;
  std::string origin;  // "random" (CreateMnemonic) or "imported" (a phrase)
  Seed seed;
  bool operator==(const MnemonicEntry&) const = default;
};

struct KeyEntry {
  std::string name;
  std::string network;
  std::int64_t index = 0;
  std::string address;  // normalized text of the network
  bool operator==(const KeyEntry&) const = default;
};

struct KeystoreData {
  std::vector<MnemonicEntry> mnemonics;
  std::vector<KeyEntry> keys;
  bool operator==(const KeystoreData&) const = default;

  const MnemonicEntry* mnemonic(std::string_view name) const;
  const KeyEntry* key(std::string_view name, std::string_view network, std::int64_t index) const;
};

// The file's text; parse never throws and checks every field's form.
[[nodiscard]] Result<KeystoreData> parseKeystore(std::string_view json);
std::string serializeKeystore(const KeystoreData& data);

// A missing file reads as an empty keystore (the file is made on the first save). A file
// readable or writable by group or others is set back to mode 0600.
[[nodiscard]] Result<KeystoreData> loadKeystore(const std::string& path);
// Writes with mode 0600 through a temporary file in the same folder and a rename.
[[nodiscard]] Status saveKeystore(const std::string& path, const KeystoreData& data);

}  // namespace corvane::devsigner
