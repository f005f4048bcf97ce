#pragma once
// Fuzz input read as fields, one per line: the text split at every '\n' (an empty field
// between two in a row), then cut or filled with empty fields to exactly `count`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fuzz {

inline std::vector<std::string> linesOf(const std::uint8_t* data, std::size_t size,
                                        std::size_t count) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.resize(count);
  return parts;
}

}  // namespace corvane::fuzz
