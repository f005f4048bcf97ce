#pragma once
// The answer codes the journal adds, and its messages. "1100" keeps its meaning (the
// transfer failed) for a journal that cannot be written.

#include <string_view>

namespace corvane::journal {

inline constexpr std::string_view kCodeSuccess = "200";
inline constexpr std::string_view kCodeFailed = "1100";
inline constexpr std::string_view kCodeIdEmpty = "1104";
inline constexpr std::string_view kCodeIdReused = "1105";
inline constexpr std::string_view kCodeInProgress = "1106";
inline constexpr std::string_view kCodeNotFound = "1107";
inline constexpr std::string_view kCodeNoKey = "1108";

inline constexpr std::string_view kMsgSuccess = "success";
inline constexpr std::string_view kMsgIdEmpty =
    "id must not be empty: the transfer journal keeps every transfer under its id";
inline constexpr std::string_view kMsgIdReused = "id already used for another transfer";
inline constexpr std::string_view kMsgInProgress =
    "a transfer with this id is in progress; ask again later with the same id";
inline constexpr std::string_view kMsgNotFound = "no transfer with this id or hash";
inline constexpr std::string_view kMsgNoKey = "give the id or the txHash of a transfer";

// Prefixes of "1100" messages when the journal itself fails.
inline constexpr std::string_view kMsgJournalClaim = "transfer journal: the id cannot be claimed: ";
inline constexpr std::string_view kMsgJournalWriteAhead =
    "transfer journal: the signed transaction cannot be recorded, so it was not broadcast: ";
inline constexpr std::string_view kMsgJournalRead = "transfer journal: ";
// An answer recovery gives a transfer whose stored transaction the chain refused.
inline constexpr std::string_view kMsgNotOnChain =
    "the signed transaction did not reach the chain: ";
// The answer when a broadcast failed and the chain could not say whether it has it.
inline constexpr std::string_view kMsgOutcomeUnknown =
    "a transfer with this id is in progress: whether the chain has it is not known yet (";

}  // namespace corvane::journal
