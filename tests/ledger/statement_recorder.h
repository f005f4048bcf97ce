#pragma once
// Collects the statements a ledger sends, with their outcomes, for assertions such as
// "this start issued no schema change".

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/connection.h"

namespace corvane::ledger {

struct SentStatement {
  std::string sql;
  bool ok;
  std::string error;
};

class StatementRecorder {
 public:
  StatementObserver observer() {
    return [this](std::string_view sql, const Status& outcome) {
      std::lock_guard lock(mu_);
      sent_.push_back({std::string(sql), outcome.has_value(),
                       outcome.has_value() ? "" : outcome.error().message()});
    };
  }
  std::vector<SentStatement> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Statements that change the schema: CREATE and ALTER of any kind.
  std::vector<SentStatement> schemaChanges() const {
    std::vector<SentStatement> out;
    for (const auto& s : sent()) {
      if (s.sql.starts_with("CREATE") || s.sql.starts_with("ALTER") || s.sql.starts_with("DROP") ||
          s.sql.starts_with("RENAME")) {
        out.push_back(s);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<SentStatement> sent_;
};

}  // namespace corvane::ledger
