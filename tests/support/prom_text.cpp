/*
 * Parses a metrics page line by line into samples and a family-to-type map, stopping at the first
 * malformed line with its number and text. TYPE lines fill the map, and each sample is checked
 * against what the map holds at that point, so line order matters. The lookups then scan the
 * samples in page order, matching the exact name and a subset of labels.
 */
#include "support/prom_text.h"

#include <cmath>
#include <sstream>

namespace corvane::testsupport {

namespace {

bool nameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (!first && c >= '0' && c <= '9');
}

// A subset test: labels the caller does not name are ignored, and an empty map matches every
// sample.
bool includes(const PromSample& s, const std::map<std::string, std::string>& labels) {
  for (const auto& [k, v] : labels) {
    auto it = s.labels.find(k);
    if (it == s.labels.end() || it->second != v) return false;
  }
  return true;
}

// The family a sample belongs to: histogram samples carry a suffix.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // The full name is tried first, so a counter declared as "jobs_count" is its own family. With
  // just "lat" declared, "lat_bucket" loses its suffix and gives "lat". An unmatched name comes
  // back unchanged and then fails the caller's lookup.
  if (types.count(name)) return name;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    std::string s(suffix);
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
      auto base = name.substr(0, name.size() - s.size());
      if (types.count(base)) return base;
    }
  }
  return name;
}

}  // namespace

Result<PromText> parsePromText(const std::string& text) {
  PromText out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const auto bad = [&](const std::string& why) {
      return fail("line " + std::to_string(number) + ": " + why + ": " + line);
    };
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, kind, name, type;
      words >> hash >> kind >> name;
      // Other lines starting with '#', such as HELP, are skipped unchecked.
      if (kind == "TYPE") {
        words >> type;
        if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" &&
            type != "untyped") {
          return bad("unknown type");
        }
        out.types[name] = type;
      }
      continue;
    }
    PromSample s;
    std::size_t i = 0;
    while (i < line.size() && nameChar(line[i], i == 0)) ++i;
    if (i == 0) return bad("no metric name");
    s.name = line.substr(0, i);
    // In up{job="a"} 1 the name ends at 2, the key is "job" with '=' at 6, the value "a" is at 8,
    // and '}' at 10 leaves i at 11, the space before the value.
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::size_t start = i;
        while (i < line.size() && nameChar(line[i], i == start)) ++i;
        std::string key = line.substr(start, i - start);
        if (key.empty() || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
          return bad("bad label");
        }
        i += 2;
        std::string value;
        while (i < line.size() && line[i] != '"') {
          // An escaped quote is consumed here as a pair, so it does not end the value. \n becomes
          // a newline; after any other backslash the next character is kept as it is.
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
          ++i;
        }
        if (i >= line.size()) return bad("unclosed label value");
        ++i;
        if (!s.labels.emplace(key, value).second) return bad("repeated label");
        // A comma right before '}' is accepted, since the loop condition then ends the list.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) return bad("unclosed labels");
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') return bad("no value");
    std::string rest = line.substr(i + 1);
    auto sp = rest.find(' ');  // an optional timestamp follows
    // Without a timestamp sp is npos and substr takes the whole rest. A timestamp is dropped
    // unread.
    std::string value = rest.substr(0, sp);
    if (value == "+Inf") {
      s.value = INFINITY;
    } else if (value == "-Inf") {
      s.value = -INFINITY;
    } else if (value == "NaN") {
      s.value = NAN;
    } else {
      try {
        std::size_t used = 0;
        s.value = std::stod(value, &used);
        // stod stops at the first character it cannot use: "12x" uses 2 of 3 characters and is
        // refused. Empty text and numbers out of range throw instead and end up in the catch.
        if (used != value.size()) return bad("bad value");
      } catch (const std::exception&) {
        return bad("bad value");
      }
    }
    if (!out.types.count(familyOf(s.name, out.types))) return bad("sample before its TYPE");
    out.samples.push_back(std::move(s));
  }
  return out;
}

std::optional<double> PromText::value(const std::string& name,
                                      const std::map<std::string, std::string>& labels) const {
  for (const auto& s : samples) {
    if (s.name == name && includes(s, labels)) return s.value;
  }
  return std::nullopt;
}

double PromText::sum(const std::string& name,
                     const std::map<std::string, std::string>& labels) const {
  // No match gives 0, the same as samples that add up to 0; value() tells the two apart. One NaN
  // sample makes the whole sum NaN.
  double total = 0;
  for (const auto& s : samples) {
    if (s.name == name && includes(s, labels)) total += s.value;
  }
  return total;
}

std::vector<PromSample> PromText::all(const std::string& name,
                                      const std::map<std::string, std::string>& labels) const {
  std::vector<PromSample> out;
  for (const auto& s : samples) {
    if (s.name == name && includes(s, labels)) out.push_back(s);
  }
  return out;
}

}  // namespace corvane::testsupport
