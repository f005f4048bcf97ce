#pragma once
// A transfer backend for tests of the gRPC service that need no pipeline behind it.

#include "server/service.h"

namespace corvane::testsupport {

// Answers every checked request "1100" "transfer pipeline not available".
inline server::TransferBackend unavailableBackend() {
  return [](const Context&, const transfer::CheckedTransfer&) -> transfer::Outcome {
    return transfer::TransferError(transfer::Answer::TransferFailed,
                                   "transfer pipeline not available");
  };
}

}  // namespace corvane::testsupport
