/*
 * Holds a row by value: the amount is text, so no digits are lost to rounding, and an empty
 * optional keeps a missing time distinct from the epoch.
 */
#pragma once
// One row of the transfer ledger, corvane_transaction.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::ledger {

using TimePoint = std::chrono::system_clock::time_point;

struct TransferRecord {
  std::uint64_t ID = 0;
  std::optional<TimePoint> CreatedAt;
  std::optional<TimePoint> UpdatedAt;
  std::optional<TimePoint> DeletedAt;
  std::string TxId;
  std::string Network;
  std::string Coin;
  std::string From;
  std::string To;
  std::string Amount;
  std::string TxHash;

  static std::string tableName() { return "corvane_transaction"; }
};

}  // namespace corvane::ledger
