/*
 * Converts the keystore between its JSON text and KeystoreData, and moves that text to and from
 * disk. Loading runs from loadKeystore through parseKeystore, which refuses the whole file at the
 * first bad field, so a caller gets complete data or an error. Saving runs through
 * serializeKeystore and writeAll into a temporary file that then takes the target's name. Nothing
 * is cached between calls and nothing is locked here, so callers keep their own copy and must not
 * save the same path from two threads at once.
 */
#include "keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace corvane::devsigner {
namespace {

using nlohmann::ordered_json;

// Reads errno, so call it straight after the failing system call, before another call can
// overwrite the value.
std::string sysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

Result<std::string> stringField(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    return fail(std::string("keystore: missing or non-text \"") + key + "\"");
  }
  return it->get<std::string>();
}

// A write may take fewer bytes than asked, so the loop drops what was written and sends the rest.
// A signal that interrupts the call before it wrote anything (EINTR) leads to a retry, not an
// error.
Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("keystore: write failed: ") + std::strerror(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// The pointer refers into the vector, so it is valid only until mnemonics is changed or the object
// goes away.
const MnemonicEntry* KeystoreData::mnemonic(std::string_view name) const {
  for (const auto& m : mnemonics) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

const KeyEntry* KeystoreData::key(std::string_view name, std::string_view network,
                                  std::int64_t index) const {
  for (const auto& k : keys) {
    if (k.name == name && k.network == network && k.index == index) return &k;
  }
  return nullptr;
}

Result<KeystoreData> parseKeystore(std::string_view json) {
  ordered_json doc = ordered_json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("keystore: not valid JSON");
  if (!doc.is_object()) return fail("keystore: not a JSON object");
  auto version = doc.find("version");
  // The version must be a JSON integer: 1 passes, while 1.0 and "1" are refused.
  if (version == doc.end() || !version->is_number_integer() || *version != 1) {
    return fail("keystore: unsupported version (want 1)");
  }
  KeystoreData data;
  auto mnemonics = doc.find("mnemonics");
  // A missing list counts as an empty one; a list of the wrong type is an error.
  if (mnemonics != doc.end()) {
    if (!mnemonics->is_array()) return fail("keystore: \"mnemonics\" is not a list");
    for (const auto& m : *mnemonics) {
      if (!m.is_object()) return fail("keystore: a mnemonic entry is not an object");
      auto name = stringField(m, "name");
      if (!name) return name.error();
      auto origin = stringField(m, "origin");
      if (!origin) return origin.error();
      auto seedHex = stringField(m, "seed");
      if (!seedHex) return seedHex.error();
      auto seed = hexDecode(*seedHex);
      if (!seed) return fail("keystore: seed of \"" + *name + "\": " + seed.error().message());
      // The same bounds masterKey sets, so a seed of unusable length is refused at load and not at
      // its first derivation.
      if (seed->size() < 16 || seed->size() > 64) {
        return fail("keystore: seed of \"" + *name + "\" must be 16 to 64 bytes");
      }
      if (name->empty()) return fail("keystore: a mnemonic has an empty name");
      // Lookups return the first match by name, so a second entry of that name could never be
      // reached.
      if (data.mnemonic(*name)) return fail("keystore: mnemonic \"" + *name + "\" twice");
      data.mnemonics.push_back({*name, *origin, std::move(*seed)});
    }
  }
  auto keys = doc.find("keys");
  if (keys != doc.end()) {
    if (!keys->is_array()) return fail("keystore: \"keys\" is not a list");
    for (const auto& k : *keys) {
      if (!k.is_object()) return fail("keystore: a key entry is not an object");
      auto name = stringField(k, "name");
      if (!name) return name.error();
      auto network = stringField(k, "network");
      if (!network) return network.error();
      auto address = stringField(k, "address");
      if (!address) return address.error();
      auto index = k.find("index");
      if (index == k.end() || !index->is_number_integer()) {
        return fail("keystore: key without an integer \"index\"");
      }
      std::int64_t i = 0;
      // The JSON parser stores non-negative integers as unsigned. Comparing before the cast
      // matters: 18446744073709551615 would turn into -1 as a signed number. 2147483647 is the
      // last index accepted here.
      if (index->is_number_unsigned()) {
        auto u = index->get<std::uint64_t>();
        if (u >= kHardened) return fail("keystore: key index out of range");
        i = static_cast<std::int64_t>(u);
      } else {
        i = index->get<std::int64_t>();
      }
      if (i < 0 || i >= static_cast<std::int64_t>(kHardened)) {
        return fail("keystore: key index out of range");
      }
      // Needs the mnemonics parsed first, wherever the lists stand in the text. Signer::open
      // relies on this check: it uses the mnemonic of each key without testing the pointer.
      if (!data.mnemonic(*name)) return fail("keystore: key of unknown mnemonic \"" + *name + "\"");
      if (*network != "eth" && *network != "tron") {
        return fail("keystore: key on unknown network \"" + *network + "\"");
      }
      if (data.key(*name, *network, i)) return fail("keystore: key recorded twice");
      data.keys.push_back({*name, *network, i, *address});
    }
  }
  return data;
}

std::string serializeKeystore(const KeystoreData& data) {
  // ordered_json keeps insertion order, so the file lists version, mnemonics and keys in this
  // order. The explicit arrays make empty lists come out as [].
  ordered_json doc = ordered_json::object();
  doc["version"] = 1;
  doc["mnemonics"] = ordered_json::array();
  for (const auto& m : data.mnemonics) {
    doc["mnemonics"].push_back(
        {{"name", m.name}, {"origin", m.origin}, {"seed", hexEncode(m.seed)}});
  }
  doc["keys"] = ordered_json::array();
  for (const auto& k : data.keys) {
    doc["keys"].push_back(
        {{"name", k.name}, {"network", k.network}, {"index", k.index}, {"address", k.address}});
  }
  // Names come from callers: replace invalid UTF-8 rather than throw.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

Result<KeystoreData> loadKeystore(const std::string& path) {
  std::error_code ec;
  // Only a file known to be absent reads as empty. If the lookup itself fails, ec is set and the
  // open below gets to report the problem; taking that for an empty keystore could let a later
  // save replace real seeds.
  if (!std::filesystem::exists(path, ec) && !ec) return KeystoreData{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(sysError("keystore: cannot open", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(sysError("keystore: cannot read", path));
  auto data = parseKeystore(ss.str());
  if (!data) return fail(data.error().message() + " (in " + path + ")");
  // A keystore someone made readable to others is put back to 0600 at once.
  struct stat st {};
  // Tests the group and other bits: 0644 & 077 leaves 044 and triggers the chmod, 0600 leaves 0
  // and the file is not touched.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 &&
      ::chmod(path.c_str(), 0600) != 0) {
    return fail(sysError("keystore: cannot restrict the mode of", path));
  }
  return data;
}

Status saveKeystore(const std::string& path, const KeystoreData& data) {
  namespace fs = std::filesystem;
  fs::path target(path);
  // A bare file name has no parent path, so the current folder is used. The temporary file must
  // share the target's folder because rename cannot cross file systems.
  fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::string tmp =
      (dir / ("." + target.filename().string() + ".tmp." + std::to_string(::getpid()))).string();
  // With process id 42, "ks.json" is written as "./.ks.json.tmp.42". O_TRUNC empties a leftover of
  // that name and O_NOFOLLOW refuses a symbolic link in its place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(sysError("keystore: cannot create", tmp));
  // The umask can only take bits away; set the mode exactly in case the file existed.
  Status st = ::fchmod(fd, 0600) == 0 ? Status{} : Status(fail(sysError("keystore: chmod", tmp)));
  if (st) st = writeAll(fd, serializeKeystore(data));
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (st && ::fsync(fd) != 0) st = fail(sysError("keystore: fsync", tmp));
  // Closes the descriptor after earlier failures too, but keeps the first error as the one
  // reported.
  if (::close(fd) != 0 && st) st = fail(sysError("keystore: close", tmp));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = fail(sysError("keystore: cannot replace", path));
  }
  // The old keystore is still in place here; only the temporary file is removed.
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file already has its final name, so a folder that cannot be opened or
  // synced does not turn the save into a failure.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace corvane::devsigner
