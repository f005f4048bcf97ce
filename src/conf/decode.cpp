// The three file formats of the configuration record. YAML matches the lower-case keys
// exactly; JSON and TOML match them without regard to letter case. A value of the wrong
// kind is a type mismatch; keys that match no field are ignored.

#include "conf/decode.h"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "conf/conf.h"

namespace corvane::conf {

namespace {

// A decoding failure; `typeMismatch` tells a well-formed file with a value of the wrong
// kind from one that does not parse.
struct DecodeError {
  // The complete message, format prefix included; decodeConfig passes it on as it stands.
  std::string text;
  // Matters when the format is unknown: a YAML mismatch is reported in full, while a YAML syntax
  // error gives way to the general message.
  bool typeMismatch = false;
};
using Decoded = std::optional<DecodeError>;  // nullopt: success

// True for empty text as well, since all_of holds on an empty range.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

// Decimal digits only, up to 4294967295.
bool countText(std::string_view text, unsigned& out) {
  // Ten digits at most keep v far below the range of its type, so the loop cannot overflow.
  // "4294967296" also has ten digits and is caught by the comparison after the loop. Leading zeros
  // are accepted: "007" is 7.
  if (text.empty() || text.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xffffffffULL) return false;
  // Written only on success; on a false return the caller's value is intact.
  out = static_cast<unsigned>(v);
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many characters from `b` as `a`
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// What a chain id must be, for the errors of every format.
constexpr std::string_view kChainIdKind =
    "a chain id (a whole number from 1 to 18446744073709551615, no leading zero)";

// ---- YAML ------------------------------------------------------------------------------

class YamlReader {
 public:
  // Collects every mismatch, like a decoder that fills what it can and then reports.
  std::vector<std::string> mismatches;

  // Walks the top level and hands each known key to the reader for its kind. A null document
  // changes nothing, whereas a null section such as "journal:" resets that section. Mismatches do
  // not stop the walk, so one run reports them all and may leave `out` partly filled; callers
  // therefore pass a copy.
  void conf(const YAML::Node& node, Conf& out) {
    if (node.IsNull()) return;
    if (!node.IsMap()) return mismatch(node, "conf.Conf");
    for (const auto& kv : node) {
      // A list or map used as a key has no scalar text to compare, so it is ignored like an
      // unknown key.
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      if (key == "mysql") {
        mysql(kv.second, out.Mysql);
      } else if (key == "sealwrightaddr") {
        text(kv.second, out.SealwrightAddr);
      } else if (key == "ethrpcaddrs") {
        list(kv.second, out.EthRpcAddrs);
      } else if (key == "tronrpcaddrs") {
        list(kv.second, out.TronRpcAddrs);
      } else if (key == "adminlisten") {
        text(kv.second, out.AdminListen);
      } else if (key == "grpchealth") {
        flag(kv.second, out.GrpcHealth);
      } else if (key == "ethchainid") {
        chainId(kv.second, out.EthChainId);
      } else if (key == "ethusdtcontract") {
        text(kv.second, out.EthUsdtContract);
      } else if (key == "ethusdccontract") {
        text(kv.second, out.EthUsdcContract);
      } else if (key == "tronusdtcontract") {
        text(kv.second, out.TronUsdtContract);
      } else if (key == "tronusdccontract") {
        text(kv.second, out.TronUsdcContract);
      } else if (key == "journal") {
        journal(kv.second, out.Journal);
      } else if (key == "drainseconds") {
        // An empty "drainseconds:" goes back to 30, whatever an earlier file had set.
        count(kv.second, out.DrainSeconds, kDefaultDrainSeconds);
      } else if (key == "managednonces") {
        flag(kv.second, out.ManagedNonces);
      } else if (key == "ethbatch") {
        flag(kv.second, out.EthBatch);
      } else if (key == "tracking") {
        tracking(kv.second, out.Tracking);
      }
    }
  }

  // Null resets the whole section; a map touches just the keys it contains, so an overlay can
  // change one count and keep the others.
  void tracking(const YAML::Node& node, trackingSetting& out) {
    if (node.IsNull()) {
      out = trackingSetting{};
      return;
    }
    if (!node.IsMap()) return mismatch(node, "the tracking settings");
    // Supplies the built-in value for a key left empty, independent of what `out` holds from
    // earlier layers.
    const trackingSetting defaults;
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      if (key == "enabled") flag(kv.second, out.Enabled);
      // The table gives the key and the member it belongs to; the same member pointer selects both
      // the target and its default.
      for (const TrackingCount& c : kTrackingCounts) {
        if (key == c.key) count(kv.second, out.*c.field, defaults.*c.field);
      }
    }
  }

  // Follows the same rule as tracking: a bare "journal:" gives Enabled false, RecoverEvery 30 and
  // RecoverAfter 60, while "journal: {recoverafter: 90}" changes that one field.
  void journal(const YAML::Node& node, journalSetting& out) {
    if (node.IsNull()) {
      out = journalSetting{};
      return;
    }
    if (!node.IsMap()) return mismatch(node, "the journal settings");
    const journalSetting defaults;
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      if (key == "enabled") {
        flag(kv.second, out.Enabled);
      } else if (key == "recoverevery") {
        count(kv.second, out.RecoverEvery, defaults.RecoverEvery);
      } else if (key == "recoverafter") {
        count(kv.second, out.RecoverAfter, defaults.RecoverAfter);
      }
    }
  }

  // A whole number of 0 or more; an empty value is the default.
  void count(const YAML::Node& node, unsigned& out, unsigned fallback) {
    if (node.IsNull()) {
      out = fallback;
      return;
    }
    // yaml-cpp tags a quoted scalar "!", so 30 is accepted and "30" in quotes is a mismatch.
    // countText leaves `out` alone when it refuses.
    if (node.IsScalar() && node.Tag() != "!" && countText(node.Scalar(), out)) return;
    mismatch(node, "a whole number of 0 or more");
  }

  // Null empties all four fields. A map merges: {host: a} replaces the host and keeps the user,
  // password and database of earlier layers.
  void mysql(const YAML::Node& node, MysqlSetting& out) {
    if (node.IsNull()) {
      out = MysqlSetting{};
      return;
    }
    if (!node.IsMap()) return mismatch(node, "the mysql settings");
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      if (key == "user") {
        text(kv.second, out.User);
      } else if (key == "password") {
        text(kv.second, out.Password);
      } else if (key == "host") {
        text(kv.second, out.Host);
      } else if (key == "db") {
        text(kv.second, out.DB);
      }
    }
  }

  void text(const YAML::Node& node, std::string& out) {
    if (node.IsNull()) {
      out.clear();
    } else if (node.IsScalar()) {
      // Takes any scalar as written, so an unquoted 123 or true becomes the text "123" or "true".
      out = node.Scalar();
    } else {
      mismatch(node, "a text");
    }
  }

  // YAML 1.2's core spellings only: a "yes" or "on" is more likely a slip than a choice.
  void flag(const YAML::Node& node, bool& out) {
    if (node.IsNull()) {
      // False is also the built-in default of the flags in the record.
      out = false;
      return;
    }
    if (node.IsScalar()) {
      const std::string& v = node.Scalar();
      // The tag is not looked at, so a quoted "true" counts as well, unlike a quoted number in
      // count.
      if (v == "true" || v == "True" || v == "TRUE") {
        out = true;
        return;
      }
      if (v == "false" || v == "False" || v == "FALSE") {
        out = false;
        return;
      }
    }
    mismatch(node, "a bool");
  }

  // Null unsets it, as an empty text does for the text keys.
  void chainId(const YAML::Node& node, std::optional<std::uint64_t>& out) {
    if (node.IsNull()) {
      out.reset();
      return;
    }
    if (node.IsScalar()) {
      // Works on the scalar's own text: 5 and "5" in quotes both pass, while 0x5, 5.0 and 0 are
      // mismatches.
      if (auto id = parseChainId(node.Scalar())) {
        out = *id;
        return;
      }
    }
    mismatch(node, kChainIdKind);
  }

  // Replaces the list whole or not at all. The items are gathered aside, and one that is not a
  // text keeps the old list in place. A null item becomes an empty string.
  void list(const YAML::Node& node, std::vector<std::string>& out) {
    if (node.IsNull()) {
      out.clear();
      return;
    }
    if (!node.IsSequence()) return mismatch(node, "a list of texts");
    std::vector<std::string> values;
    bool ok = true;
    for (const auto& item : node) {
      std::string v;
      // text returns nothing; a longer mismatch list is the sign that it failed. The loop goes on
      // regardless, so that every bad item is reported.
      std::size_t before = mismatches.size();
      text(item, v);
      ok = ok && mismatches.size() == before;
      values.push_back(std::move(v));
    }
    if (ok) out = std::move(values);
  }

 private:
  // Names the kind and value for a mismatch message, such as !!int `12`. Null needs no case
  // because the readers deal with it before they report a mismatch.
  static std::string describeNode(const YAML::Node& node) {
    if (node.IsMap()) return "!!map";
    if (node.IsSequence()) return "!!seq";
    std::string value = node.Scalar();
    std::string tag = "!!str";
    // "?" marks a plain, unquoted scalar, whose kind is worked out from its spelling. A quoted 12
    // stays !!str.
    if (node.Tag() == "?") {
      static const std::regex intRe("[-+]?(0|[1-9][0-9]*|0x[0-9a-fA-F]+|0o[0-7]+)");
      static const std::regex floatRe(
          "[-+]?([0-9]*\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
      // Integers are tried first because the float pattern accepts "12" too.
      if (std::regex_match(value, intRe)) {
        tag = "!!int";
      } else if (std::regex_match(value, floatRe)) {
        tag = "!!float";
      } else if (value == "true" || value == "false") {
        tag = "!!bool";
      }
    }
    // 37 characters plus three dots keep the shown value at 40.
    if (value.size() > 40) value = value.substr(0, 37) + "...";
    return tag + " `" + value + "`";
  }

  // Only records the problem; the field concerned keeps its value. Marks count lines from 0, hence
  // the + 1.
  void mismatch(const YAML::Node& node, std::string_view into) {
    mismatches.push_back("line " + std::to_string(node.Mark().line + 1) + ": cannot read " +
                         describeNode(node) + " as " + std::string(into));
  }
};

// Joins the collected mismatches into one error, one per line under a common heading.
Decoded finishYaml(const YamlReader& reader) {
  if (reader.mismatches.empty()) return std::nullopt;
  std::string text = "yaml: wrong kind of value:";
  for (const auto& m : reader.mismatches) text += "\n  " + m;
  return DecodeError{text, true};
}

std::string yamlSyntaxText(const YAML::Exception& e) {
  // An exception without a position has a null mark, whose line number would mean nothing.
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return "yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
}

// Parses the text, runs `apply` on the root with a fresh reader, and turns both recorded
// mismatches and exceptions into a DecodeError. What `apply` wrote before a failure is not undone
// here, so callers let it write to a copy.
template <class F>
Decoded withYaml(std::string_view text, F&& apply) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    YamlReader reader;
    apply(reader, root);
    return finishYaml(reader);
  } catch (const YAML::Exception& e) {
    return DecodeError{yamlSyntaxText(e), false};
  } catch (const std::exception& e) {
    return DecodeError{std::string("yaml: ") + e.what(), false};
  }
}

Decoded decodeYaml(Conf& out, std::string_view text) {
  return withYaml(text, [&](YamlReader& r, const YAML::Node& root) { r.conf(root, out); });
}

// ---- JSON ------------------------------------------------------------------------------

using Json = nlohmann::ordered_json;

// Signed, unsigned and floating values all fall to the default and read as "number".
std::string jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Decoded jsonMismatch(const Json& v, std::string_view field, std::string_view type) {
  std::string text = "json: ";
  // The root has no field name, so its part is left out: "json: cannot read array as conf.Conf",
  // against "json: mysql.host: cannot read number as a text".
  if (!field.empty()) text += std::string(field) + ": ";
  text += "cannot read " + jsonKind(v) + " as " + std::string(type);
  return DecodeError{text, true};
}

// JSON null leaves a text as it was and empties a list.
Decoded jsonText(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return jsonMismatch(v, field, "a text");
  out = v.get<std::string>();
  return std::nullopt;
}

// Unlike the YAML list reader it stops at the first bad item, and it returns before `out` is
// touched.
Decoded jsonList(const Json& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return std::nullopt;
  }
  if (!v.is_array()) return jsonMismatch(v, field, "a list of texts");
  std::vector<std::string> values;
  for (const auto& item : v) {
    // Starts empty, so a null item, which jsonText leaves alone, is stored as an empty string.
    std::string s;
    if (auto e = jsonText(item, field, s)) return e;
    values.push_back(std::move(s));
  }
  out = std::move(values);
  return std::nullopt;
}

// JSON null leaves a flag as it was.
Decoded jsonFlag(const Json& v, std::string_view field, bool& out) {
  if (v.is_null()) return std::nullopt;
  // Only a real JSON boolean is accepted; the string "true" is a mismatch, though YAML takes it.
  if (!v.is_boolean()) return jsonMismatch(v, field, "a bool");
  out = v.get<bool>();
  return std::nullopt;
}

// A number, or its decimal text; JSON null leaves it as it was.
Decoded jsonChainId(const Json& v, std::string_view field, std::optional<std::uint64_t>& out) {
  if (v.is_null()) return std::nullopt;
  std::optional<std::uint64_t> id;
  // The parser stores whole numbers without a minus sign as unsigned. Zero, negative numbers and
  // fractions leave `id` empty and end in the error below.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > 0) id = v.get<std::uint64_t>();
  } else if (v.is_string()) {
    id = parseChainId(v.get<std::string>());
  }
  if (!id) {
    // Quotes the value itself instead of its kind, because a number or string is a permitted kind
    // and the fault lies in its content, as with "0x1".
    return DecodeError{"json: " + std::string(field) + ": cannot read " +
                           (v.is_string() ? "\"" + v.get<std::string>() + "\"" : v.dump()) +
                           " as " + std::string(kChainIdKind),
                       true};
  }
  out = id;
  return std::nullopt;
}

// JSON null leaves a number as it was.
Decoded jsonCount(const Json& v, std::string_view field, unsigned& out) {
  if (v.is_null()) return std::nullopt;
  // The upper limit is tested before the cast, which would otherwise wrap 4294967296 to 0.
  if (v.is_number_unsigned() && v.get<unsigned long long>() <= 0xffffffffULL) {
    out = static_cast<unsigned>(v.get<unsigned long long>());
    return std::nullopt;
  }
  // Covers a whole number held as signed. An unsigned one over the limit gets here too and is
  // refused again; fractions such as 5.0 fail both branches.
  if (v.is_number_integer() && v.get<long long>() >= 0 && v.get<long long>() <= 0xffffffffLL) {
    out = static_cast<unsigned>(v.get<long long>());
    return std::nullopt;
  }
  return jsonMismatch(v, field, "a whole number of 0 or more");
}

// Null leaves the section as it was, where YAML would reset it to the defaults. Keys are merged
// one by one, and the first mismatch ends the walk.
Decoded jsonJournal(const Json& v, journalSetting& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return jsonMismatch(v, "journal", "the journal settings");
  for (const auto& [key, value] : v.items()) {
    Decoded e;
    if (equalFold(key, "enabled")) {
      e = jsonFlag(value, "journal.enabled", out.Enabled);
    } else if (equalFold(key, "recoverevery")) {
      e = jsonCount(value, "journal.recoverevery", out.RecoverEvery);
    } else if (equalFold(key, "recoverafter")) {
      e = jsonCount(value, "journal.recoverafter", out.RecoverAfter);
    }
    // An unknown key leaves `e` empty and is thereby ignored.
    if (e) return e;
  }
  return std::nullopt;
}

// Same rules as jsonJournal, with the counts found through the shared table.
Decoded jsonTracking(const Json& v, trackingSetting& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return jsonMismatch(v, "tracking", "the tracking settings");
  for (const auto& [key, value] : v.items()) {
    Decoded e;
    if (equalFold(key, "enabled")) e = jsonFlag(value, "tracking.enabled", out.Enabled);
    for (const TrackingCount& c : kTrackingCounts) {
      // The error names the field by the table's spelling, not by the letter case used in the
      // file.
      if (equalFold(key, c.key))
        e = jsonCount(value, std::string("tracking.") + c.key, out.*c.field);
    }
    if (e) return e;
  }
  return std::nullopt;
}

// Merges like the other sections: a null section or a null field keeps the earlier value.
Decoded jsonMysql(const Json& v, MysqlSetting& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return jsonMismatch(v, "mysql", "the mysql settings");
  for (const auto& [key, value] : v.items()) {
    Decoded e;
    if (equalFold(key, "user")) {
      e = jsonText(value, "mysql.user", out.User);
    } else if (equalFold(key, "password")) {
      e = jsonText(value, "mysql.password", out.Password);
    } else if (equalFold(key, "host")) {
      e = jsonText(value, "mysql.host", out.Host);
    } else if (equalFold(key, "db")) {
      e = jsonText(value, "mysql.db", out.DB);
    }
    if (e) return e;
  }
  return std::nullopt;
}

// Only the parse can fail as a syntax error; from there on each failure is a type mismatch. Fields
// read before the failing one have already been written to `out`, which is why attempt passes in a
// copy.
Decoded decodeJson(Conf& out, std::string_view text) {
  Json root;
  try {
    root = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "json: parse error at ..."
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return DecodeError{"json: " + what, false};
  }
  // A document consisting of null is valid and changes nothing.
  if (root.is_null()) return std::nullopt;
  if (!root.is_object()) return jsonMismatch(root, "", "conf.Conf");
  // ordered_json keeps the order of the file, so when "Mysql" and "mysql" both appear, both are
  // applied and the later one wins.
  for (const auto& [key, value] : root.items()) {
    Decoded e;
    if (equalFold(key, "mysql")) {
      e = jsonMysql(value, out.Mysql);
    } else if (equalFold(key, "sealwrightaddr")) {
      e = jsonText(value, "sealwrightaddr", out.SealwrightAddr);
    } else if (equalFold(key, "ethrpcaddrs")) {
      e = jsonList(value, "ethrpcaddrs", out.EthRpcAddrs);
    } else if (equalFold(key, "tronrpcaddrs")) {
      e = jsonList(value, "tronrpcaddrs", out.TronRpcAddrs);
    } else if (equalFold(key, "adminlisten")) {
      e = jsonText(value, "adminlisten", out.AdminListen);
    } else if (equalFold(key, "grpchealth")) {
      e = jsonFlag(value, "grpchealth", out.GrpcHealth);
    } else if (equalFold(key, "ethchainid")) {
      e = jsonChainId(value, "ethchainid", out.EthChainId);
    } else if (equalFold(key, "ethusdtcontract")) {
      e = jsonText(value, "ethusdtcontract", out.EthUsdtContract);
    } else if (equalFold(key, "ethusdccontract")) {
      e = jsonText(value, "ethusdccontract", out.EthUsdcContract);
    } else if (equalFold(key, "tronusdtcontract")) {
      e = jsonText(value, "tronusdtcontract", out.TronUsdtContract);
    } else if (equalFold(key, "tronusdccontract")) {
      e = jsonText(value, "tronusdccontract", out.TronUsdcContract);
    } else if (equalFold(key, "journal")) {
      e = jsonJournal(value, out.Journal);
    } else if (equalFold(key, "drainseconds")) {
      e = jsonCount(value, "drainseconds", out.DrainSeconds);
    } else if (equalFold(key, "managednonces")) {
      e = jsonFlag(value, "managednonces", out.ManagedNonces);
    } else if (equalFold(key, "ethbatch")) {
      e = jsonFlag(value, "ethbatch", out.EthBatch);
    } else if (equalFold(key, "tracking")) {
      e = jsonTracking(value, out.Tracking);
    }
    if (e) return e;
  }
  return std::nullopt;
}

// ---- TOML ------------------------------------------------------------------------------

std::string tomlKind(const toml::node& n) {
  // The default covers dates, times and their combination.
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "bool";
    default: return "datetime";
  }
}

Decoded tomlMismatch(const toml::node& n, std::string_view key, std::string_view type) {
  return DecodeError{"toml: line " + std::to_string(n.source().begin.line) + " (key \"" +
                         std::string(key) + "\"): cannot read " + tomlKind(n) + " as " +
                         std::string(type),
                     true};
}

Decoded tomlText(const toml::node& n, std::string_view key, std::string& out) {
  // as_string gives a null pointer for another kind of node. TOML has no null value, so there is
  // no case for leaving or clearing a field as in the other formats.
  const auto* s = n.as_string();
  if (!s) return tomlMismatch(n, key, "a text");
  out = s->get();
  return std::nullopt;
}

Decoded tomlFlag(const toml::node& n, std::string_view key, bool& out) {
  const auto* b = n.as_boolean();
  if (!b) return tomlMismatch(n, key, "a bool");
  out = b->get();
  return std::nullopt;
}

// An integer, or its decimal text.
Decoded tomlChainId(const toml::node& n, std::string_view key, std::optional<std::uint64_t>& out) {
  std::optional<std::uint64_t> id;
  if (const auto* i = n.as_integer()) {
    // TOML integers are signed 64-bit, so a bare number reaches 9223372036854775807 at most; a
    // larger id has to be written as a string, which parseChainId reads up to 2^64-1.
    if (i->get() > 0) id = static_cast<std::uint64_t>(i->get());
  } else if (const auto* s = n.as_string()) {
    id = parseChainId(s->get());
  }
  if (!id) return tomlMismatch(n, key, kChainIdKind);
  out = id;
  return std::nullopt;
}

// Builds the new list aside, so a bad item leaves `out` alone. An empty array is the way to clear
// a list here.
Decoded tomlList(const toml::node& n, std::string_view key, std::vector<std::string>& out) {
  const auto* a = n.as_array();
  if (!a) return tomlMismatch(n, key, "a list of texts");
  std::vector<std::string> values;
  for (const auto& item : *a) {
    std::string s;
    // The error carries the list's key and the line of the item itself.
    if (auto e = tomlText(item, key, s)) return e;
    values.push_back(std::move(s));
  }
  out = std::move(values);
  return std::nullopt;
}

Decoded tomlCount(const toml::node& n, std::string_view key, unsigned& out) {
  const auto* i = n.as_integer();
  // The pointer is tested first, since the other two conditions read through it. 4294967295 passes
  // and 4294967296 is refused before the narrowing cast.
  if (!i || i->get() < 0 || i->get() > 0xffffffffLL) {
    return tomlMismatch(n, key, "a whole number of 0 or more");
  }
  out = static_cast<unsigned>(i->get());
  return std::nullopt;
}

// Merges key by key and stops at the first mismatch, as the JSON reader does. The dotted names are
// for messages; the lookup uses the bare key inside the table.
Decoded tomlJournal(const toml::node& n, journalSetting& out) {
  const auto* t = n.as_table();
  if (!t) return tomlMismatch(n, "journal", "the journal settings");
  for (const auto& [key, value] : *t) {
    Decoded e;
    if (equalFold(key.str(), "enabled")) {
      e = tomlFlag(value, "journal.enabled", out.Enabled);
    } else if (equalFold(key.str(), "recoverevery")) {
      e = tomlCount(value, "journal.recoverevery", out.RecoverEvery);
    } else if (equalFold(key.str(), "recoverafter")) {
      e = tomlCount(value, "journal.recoverafter", out.RecoverAfter);
    }
    if (e) return e;
  }
  return std::nullopt;
}

// Every count goes through tomlCount, so 0 is accepted here and any special meaning of 0 is left
// to whoever reads the setting.
Decoded tomlTracking(const toml::node& n, trackingSetting& out) {
  const auto* t = n.as_table();
  if (!t) return tomlMismatch(n, "tracking", "the tracking settings");
  for (const auto& [key, value] : *t) {
    Decoded e;
    if (equalFold(key.str(), "enabled")) e = tomlFlag(value, "tracking.enabled", out.Enabled);
    for (const TrackingCount& c : kTrackingCounts) {
      if (equalFold(key.str(), c.key)) {
        e = tomlCount(value, std::string("tracking.") + c.key, out.*c.field);
      }
    }
    if (e) return e;
  }
  return std::nullopt;
}

// Fields missing from the table keep the values of earlier layers.
Decoded tomlMysql(const toml::node& n, MysqlSetting& out) {
  const auto* t = n.as_table();
  if (!t) return tomlMismatch(n, "mysql", "the mysql settings");
  for (const auto& [key, value] : *t) {
    Decoded e;
    if (equalFold(key.str(), "user")) {
      e = tomlText(value, "mysql.user", out.User);
    } else if (equalFold(key.str(), "password")) {
      e = tomlText(value, "mysql.password", out.Password);
    } else if (equalFold(key.str(), "host")) {
      e = tomlText(value, "mysql.host", out.Host);
    } else if (equalFold(key.str(), "db")) {
      e = tomlText(value, "mysql.db", out.DB);
    }
    if (e) return e;
  }
  return std::nullopt;
}

// Like decodeJson, separates syntax errors from mismatches and may leave `out` half filled on
// failure.
Decoded decodeToml(Conf& out, std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return DecodeError{
        "toml: line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description()),
        false};
  } catch (const std::exception& e) {
    return DecodeError{std::string("toml: ") + e.what(), false};
  }
  for (const auto& [key, value] : root) {
    Decoded e;
    if (equalFold(key.str(), "mysql")) {
      e = tomlMysql(value, out.Mysql);
    } else if (equalFold(key.str(), "sealwrightaddr")) {
      e = tomlText(value, "sealwrightaddr", out.SealwrightAddr);
    } else if (equalFold(key.str(), "ethrpcaddrs")) {
      e = tomlList(value, "ethrpcaddrs", out.EthRpcAddrs);
    } else if (equalFold(key.str(), "tronrpcaddrs")) {
      e = tomlList(value, "tronrpcaddrs", out.TronRpcAddrs);
    } else if (equalFold(key.str(), "adminlisten")) {
      e = tomlText(value, "adminlisten", out.AdminListen);
    } else if (equalFold(key.str(), "grpchealth")) {
      e = tomlFlag(value, "grpchealth", out.GrpcHealth);
    } else if (equalFold(key.str(), "ethchainid")) {
      e = tomlChainId(value, "ethchainid", out.EthChainId);
    } else if (equalFold(key.str(), "ethusdtcontract")) {
      e = tomlText(value, "ethusdtcontract", out.EthUsdtContract);
    } else if (equalFold(key.str(), "ethusdccontract")) {
      e = tomlText(value, "ethusdccontract", out.EthUsdcContract);
    } else if (equalFold(key.str(), "tronusdtcontract")) {
      e = tomlText(value, "tronusdtcontract", out.TronUsdtContract);
    } else if (equalFold(key.str(), "tronusdccontract")) {
      e = tomlText(value, "tronusdccontract", out.TronUsdcContract);
    } else if (equalFold(key.str(), "journal")) {
      e = tomlJournal(value, out.Journal);
    } else if (equalFold(key.str(), "drainseconds")) {
      e = tomlCount(value, "drainseconds", out.DrainSeconds);
    } else if (equalFold(key.str(), "managednonces")) {
      e = tomlFlag(value, "managednonces", out.ManagedNonces);
    } else if (equalFold(key.str(), "ethbatch")) {
      e = tomlFlag(value, "ethbatch", out.EthBatch);
    } else if (equalFold(key.str(), "tracking")) {
      e = tomlTracking(value, out.Tracking);
    }
    if (e) return e;
  }
  return std::nullopt;
}

// Each attempt works on its own copy, so a failed one leaves nothing behind.
Decoded attempt(Decoded (*decoder)(Conf&, std::string_view), Conf& into, std::string_view text) {
  Conf copy = into;
  Decoded e = decoder(copy, text);
  // An empty result means success, so only then does the copy replace the record.
  if (!e) into = std::move(copy);
  return e;
}

}  // namespace

// Chooses the decoder and turns its DecodeError into the Status that callers see; `into` changes
// only through a successful attempt.
Status decodeConfig(Conf& into, std::string_view text, Format format) {
  // Settled before any parser runs, because the JSON parser would reject empty text as a syntax
  // error.
  if (blank(text)) return {};
  Decoded e;
  switch (format) {
    case Format::Yaml: e = attempt(decodeYaml, into, text); break;
    case Format::Json: e = attempt(decodeJson, into, text); break;
    case Format::Toml: e = attempt(decodeToml, into, text); break;
    case Format::Unknown: {
      // attempt returns empty on success, so the negation means "it worked", and a TOML success
      // skips JSON. YAML comes last because it accepts most JSON as well: {"mysql": 5} fails as
      // TOML and JSON and is then reported as a YAML mismatch.
      if (!attempt(decodeToml, into, text) || !attempt(decodeJson, into, text)) return {};
      e = attempt(decodeYaml, into, text);
      // A text that fits none of the formats gets the general message, since a YAML syntax error
      // would mislead when the file was meant as TOML or JSON.
      if (e && !e->typeMismatch) return fail("failed to decode config");
      break;
    }
  }
  if (e) return fail(e->text);
  return {};
}

// The environment overrides decode their values as YAML too.
Status decodeYamlList(std::vector<std::string>& into, std::string_view text) {
  // The reader works on a copy, so a failed override leaves the configured list intact. "[a, b]"
  // replaces the list, "[]" or "~" empties it, and a bare "a" is a mismatch.
  std::vector<std::string> copy = into;
  Decoded e = withYaml(text, [&](YamlReader& r, const YAML::Node& n) { r.list(n, copy); });
  if (e) return fail(e->text);
  into = std::move(copy);
  return {};
}

Status decodeChainIdText(std::optional<std::uint64_t>& into, std::string_view text,
                         std::string_view key) {
  // Takes the text directly, without YAML, so there is no spelling that unsets the id. `key`
  // serves only to name the setting in the error.
  auto id = parseChainId(text);
  if (!id) {
    return fail(std::string(key) + ": cannot read \"" + std::string(text) + "\" as " +
                std::string(kChainIdKind));
  }
  into = id;
  return {};
}

// Accepts the same spellings as a YAML file; "~" reads as null and turns the flag off.
Status decodeYamlFlag(bool& into, std::string_view text) {
  bool copy = into;
  Decoded e = withYaml(text, [&](YamlReader& r, const YAML::Node& n) { r.flag(n, copy); });
  if (e) return fail(e->text);
  into = copy;
  return {};
}

Status decodeYamlCount(unsigned& into, std::string_view text) {
  unsigned copy = into;
  // Passes the current value as the fallback, so "~" keeps what the files set; in a file an empty
  // count goes back to the built-in default.
  Decoded e = withYaml(text, [&](YamlReader& r, const YAML::Node& n) { r.count(n, copy, into); });
  if (e) return fail(e->text);
  into = copy;
  return {};
}

// A map such as "{enabled: true}" merges into the current section, while "~" puts the whole
// section back to its defaults.
Status decodeYamlJournal(journalSetting& into, std::string_view text) {
  journalSetting copy = into;
  Decoded e = withYaml(text, [&](YamlReader& r, const YAML::Node& n) { r.journal(n, copy); });
  if (e) return fail(e->text);
  into = copy;
  return {};
}

// Merges or resets like decodeYamlJournal. With several mismatches the error lists them all and
// none of the override's keys take effect.
Status decodeYamlTracking(trackingSetting& into, std::string_view text) {
  trackingSetting copy = into;
  Decoded e = withYaml(text, [&](YamlReader& r, const YAML::Node& n) { r.tracking(n, copy); });
  if (e) return fail(e->text);
  into = copy;
  return {};
}

// "{host: a}" keeps the other three fields and "~" empties all four. applyOverrides calls this
// before the single-field variables, which then refine the result.
Status decodeYamlMysql(MysqlSetting& into, std::string_view text) {
  MysqlSetting copy = into;
  Decoded e = withYaml(text, [&](YamlReader& r, const YAML::Node& n) { r.mysql(n, copy); });
  if (e) return fail(e->text);
  into = std::move(copy);
  return {};
}

}  // namespace corvane::conf
