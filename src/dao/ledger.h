#pragma once
// What the transfer pipeline needs of the ledger: one insert per transfer that reached
// a chain. Dao (dao/dao.h) is the MariaDB implementation; tests may use a fake.

#include "common/result.h"
#include "dao/transaction.h"

namespace corvane::dao {

class Ledger {
 public:
  virtual ~Ledger() = default;
  // On success the record's ID, CreatedAt and UpdatedAt hold the stored values.
  [[nodiscard]] virtual Status CreateTransaction(Transaction& record) = 0;
};

}  // namespace corvane::dao
