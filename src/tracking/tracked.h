#pragma once
// A transfer the receipt tracker follows after its submission, and the storage of it.
// Its state lives in the database, so that tracking goes on after a restart and any
// Corvane process on the database may take a pass.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane::tracking {

// pending    sent, not mined yet (Ethereum), or not in a block yet (TRON)
// mined      in block N with success, fewer confirmations than the chain's depth
// confirmed  success, at the depth
// failed     reverted (Ethereum), a failed contract (TRON), dropped, or expired
// stuck      the next fee bump would pass the fee cap ceiling: an operator's case. The
//            tracker still looks for a receipt.
enum class TrackState { Pending, Mined, Confirmed, Failed, Stuck };

std::string_view trackStateName(TrackState s);
std::optional<TrackState> parseTrackState(std::string_view text);
// Whether the tracker still looks at a transfer in this state.
inline bool watched(TrackState s) {
  return s == TrackState::Pending || s == TrackState::Mined || s == TrackState::Stuck;
}

// One hash a transfer was sent under. The fees are decimal wei (Ethereum only).
struct TrackedHash {
  std::string txHash;
  std::string tip;
  std::string feeCap;
  std::string signedTx;  // Ethereum: the signed exchange text; TRON: empty
  std::string createdAt;
};

struct Tracked {
  std::uint64_t key = 0;
  std::string network;     // "eth", "tron"
  std::string originHash;  // the hash the Transfer call answered
  std::string sender;
  std::optional<std::uint64_t> nonce;  // Ethereum
  TrackState state = TrackState::Pending;
  // "success", "reverted", "dropped", "expired", "failed: <TRON result>"; empty while
  // nothing is known.
  std::string outcome;
  std::string minedHash;  // the hash that made it into a block
  std::optional<std::uint64_t> blockNumber;
  std::uint64_t confirmations = 0;
  std::optional<std::uint64_t> gasUsed;  // Ethereum
  std::string fee;                       // wei (Ethereum: gas used x effective price), sun (TRON)
  std::optional<std::uint64_t> energy;   // TRON
  std::optional<std::uint64_t> firstBlock;     // the head when first seen pending
  std::optional<std::uint64_t> lastBumpBlock;  // the head at the last fee bump
  unsigned bumps = 0;
  std::optional<std::int64_t> expirationMs;  // TRON: raw_data.expiration
  std::string note;
  std::vector<TrackedHash> hashes;  // first the original, then each replacement
  std::string createdAt, updatedAt;
};

class TrackStore {
 public:
  virtual ~TrackStore() = default;
  // A transfer just accepted by its node, with its first hash. Adding one twice is not
  // an error (the first stays).
  [[nodiscard]] virtual Status add(const Tracked& t, const TrackedHash& first) = 0;
  // Up to `limit` watched transfers that no pass looked at in the last `quietMs`,
  // those looked at longest ago first. Each is marked as looked at now, so that
  // another process's pass takes others.
  [[nodiscard]] virtual Result<std::vector<Tracked>> due(unsigned limit, unsigned quietMs) = 0;
  // Writes the state and figures (not the hashes, not `bumps`).
  [[nodiscard]] virtual Status update(const Tracked& t) = 0;
  // Records a replacement before it is broadcast: `bumps` goes from `t.bumps` to one
  // more and the hash is added, in one transaction. False when another pass bumped
  // first (nothing is written, nothing may be broadcast).
  [[nodiscard]] virtual Result<bool> addHash(const Tracked& t, const TrackedHash& h,
                                             std::uint64_t headNow) = 0;
  // The transfer one of whose hashes is `txHash`.
  [[nodiscard]] virtual Result<std::optional<Tracked>> findByHash(const std::string& txHash) = 0;
};

}  // namespace corvane::tracking
