#pragma once
// What the transfer pipeline needs of the ledger: one insert per transfer that reached
// a chain. MysqlLedger (ledger/mysql_ledger.h) is the MariaDB
// implementation; tests may use a fake.

#include "common/result.h"
#include "ledger/record.h"

namespace corvane::ledger {

class Ledger {
 public:
  virtual ~Ledger() = default;
  // On success the record's ID, CreatedAt and UpdatedAt hold the stored values.
  [[nodiscard]] virtual Status insert(TransferRecord& record) = 0;
};

}  // namespace corvane::ledger
