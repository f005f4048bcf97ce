/*
 * Gives stages fixed names and reports a timed transfer to its metrics once, as finished or,
 * failing that, as abandoned.
 */
#include "admin/metrics.h"

namespace corvane::admin {

std::string_view stageName(Stage stage) {
  switch (stage) {
    case Stage::SenderCheck: return "sender_check";
    case Stage::Build: return "build";
    case Stage::Sign: return "sign";
    case Stage::Submit: return "submit";
    case Stage::LedgerInsert: return "ledger_insert";
    case Stage::JournalWrite: return "journal_write";
  }
  // Reached only by a value outside the cases above.
  return "unknown";
}

Metrics& nullMetrics() {
  static NullMetrics instance;
  return instance;
}

TransferTimer::~TransferTimer() {
  if (metrics_) metrics_->transferAbandoned();
}

void TransferTimer::finish(std::string_view network, std::string_view coin, std::string_view code) {
  if (!metrics_) return;
  metrics_->transferFinished(network, coin, code, StageTimer::secondsSince(start_));
  // Disarms the destructor and any later finish, so a finished transfer is not also counted as
  // abandoned.
  metrics_ = nullptr;
}

}  // namespace corvane::admin
