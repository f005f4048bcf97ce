/*
 * Copies the stored tracking of a transfer into the GetTransfer answer, looking it up by the
 * answer's hashes.
 */
#include "tracking/status.h"

namespace corvane::tracking {

::service::Tracking trackingOf(const Tracked& t) {
  ::service::Tracking out;
  out.set_state(std::string(trackStateName(t.state)));
  out.set_outcome(t.outcome);
  out.set_minedhash(t.minedHash);
  // Unset figures go out as 0.
  out.set_blocknumber(t.blockNumber.value_or(0));
  out.set_confirmations(t.confirmations);
  out.set_gasused(t.gasUsed.value_or(0));
  out.set_fee(t.fee);
  out.set_energy(t.energy.value_or(0));
  out.set_bumps(t.bumps);
  for (const TrackedHash& h : t.hashes) out.add_hashes(h.txHash);
  out.set_note(t.note);
  return out;
}

void addTracking(TrackStore& store, ::service::GetTransferResponse& resp) {
  if (resp.code() != "200") return;
  // txhash is tried first; answertxhash only when the first is empty, cannot be looked up or is
  // not tracked.
  for (const std::string& hash : {resp.txhash(), resp.answertxhash()}) {
    if (hash.empty()) continue;
    auto found = store.findByHash(hash);
    if (!found || !*found) continue;
    *resp.mutable_tracking() = trackingOf(**found);
    return;
  }
}

}  // namespace corvane::tracking
