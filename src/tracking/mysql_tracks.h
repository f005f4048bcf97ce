#pragma once
// The tracker's storage in the ledger's database (tables in tracking/schema.h).

#include <memory>

#include "ledger/pool.h"
#include "tracking/tracked.h"

namespace corvane::tracking {

class MysqlTrackStore final : public TrackStore {
 public:
  explicit MysqlTrackStore(std::shared_ptr<ledger::ConnectionPool> pool) : pool_(std::move(pool)) {}

  Status add(const Tracked& t, const TrackedHash& first) override;
  Result<std::vector<Tracked>> due(unsigned limit, unsigned quietMs) override;
  Status update(const Tracked& t) override;
  Result<bool> addHash(const Tracked& t, const TrackedHash& h, std::uint64_t headNow) override;
  Result<std::optional<Tracked>> findByHash(const std::string& txHash) override;

 private:
  Status loadHashes(ledger::Connection& conn, Tracked& t);

  std::shared_ptr<ledger::ConnectionPool> pool_;
};

// Brings the tracking and nonce tables up to date on a connection of `pool`.
[[nodiscard]] Status openTables(ledger::ConnectionPool& pool);

}  // namespace corvane::tracking
