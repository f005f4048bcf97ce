#pragma once
// One transfer as the journal keeps it: the request as checked, where it stands, what
// was signed and what the caller was told. The journal is written ahead of every step
// that cannot be taken back, so that a retry, a crash or a lost connection never leads
// to a second transaction or to a transaction nobody recorded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::journal {

// Where a transfer stands. Only two steps move it on: the signed transaction written
// before it is broadcast (Claimed -> Signed) and the final answer (-> Succeeded or
// Failed). Nothing leaves a final state.
enum class State {
  Claimed,    // the id is taken; nothing was signed that could reach a chain
  Signed,     // signed bytes and hash are written; the broadcast may have happened
  Succeeded,  // the chain has the transaction
  Failed,     // nothing reached the chain, and nothing will
};

// "claimed", "signed", "succeeded", "failed": the texts stored and shown.
std::string_view stateName(State state);
std::optional<State> parseState(std::string_view text);
inline bool isFinal(State state) { return state == State::Succeeded || state == State::Failed; }

// The fields that make a transfer what it is, after the request checks: network and coin
// as sent, both addresses normalized, the amount as the caller wrote it.
struct Request {
  std::string id;
  std::string network;
  std::string coin;
  std::string from;
  std::string to;
  std::string amount;
};

// Whether `retry` asks for the same transfer as `first`: every field equal, amounts as
// numbers ("0100" and "100" are one amount). An amount that does not read as a number
// only equals the same text.
bool sameTransfer(const Request& first, const Request& retry);

// An answer as the Transfer call gives it.
struct Answer {
  std::string code;
  std::string msg;
  std::string txHash;
  bool operator==(const Answer&) const = default;
};

struct Entry {
  std::uint64_t key = 0;  // the row's own number; a released and re-claimed id gets a new one
  Request request;
  State state = State::Claimed;
  std::string txHash;            // from Signed on
  std::string signedTx;          // lower-case hex of the bytes the chain is sent, from Signed on
  std::optional<Answer> answer;  // set in the final states
  bool ledgerWritten = false;    // the corvane_transaction row exists
  unsigned attempts = 0;         // broadcasts made by recovery
  std::string note;              // why recovery left the entry as it is, or ended it
  // UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ", as the database server's clock has it.
  std::string createdAt;
  std::string updatedAt;
  std::string finishedAt;  // empty until final
  // The managed Ethereum nonce the signed transaction carries, written with it. While the
  // entry is Signed the nonce is taken, whatever became of the process that wrote it.
  std::optional<std::uint64_t> nonce;
};

}  // namespace corvane::journal
