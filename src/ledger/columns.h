#pragma once
// Reading the columns of a fetched row, the same way for every table of ours: NULL and a
// column the row lacks read as empty, and times are selected in one text form.

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>

#include "ledger/connection.h"

namespace corvane::ledger::column {

// The select expression of a DATETIME column `name`: "2026-12-21T10:30:00.123000".
std::string timeColumn(const char* name);

// Column `i` as text; "" for NULL or a column the row lacks.
std::string text(const Row& row, std::size_t i);

// Column `i` read as a number from its start; nullopt for NULL, a column the row lacks or
// text that does not start with one that fits in T.
template <class T>
std::optional<T> number(const Row& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return std::nullopt;
  T v{};
  const std::string& t = *row[i];
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// A column selected through timeColumn, to milliseconds and marked UTC:
// "2026-12-21T10:30:00.123Z"; "" stays "".
std::string utcText(const Row& row, std::size_t i);

}  // namespace corvane::ledger::column
