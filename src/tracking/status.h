#pragma once
// The receipt tracker's part of the GetTransfer answer.

#include "corvane.pb.h"
#include "tracking/tracked.h"

namespace corvane::tracking {

// Fills resp.tracking from the tracked transfer one of whose hashes is the answer's
// txHash (or answerTxHash). Nothing changes for an answer that is not "200", for a
// transfer the tracker does not follow, or when the store cannot be read.
void addTracking(TrackStore& store, ::service::GetTransferResponse& resp);

// The message of one tracked transfer.
::service::Tracking trackingOf(const Tracked& t);

}  // namespace corvane::tracking
