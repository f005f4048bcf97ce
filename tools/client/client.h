#pragma once
// corvane-client: sends one Transfer to a Corvane service and prints the answer, or asks
// what became of one transfer (status.h).
//
//   corvane-client transfer --addr HOST:PORT --network N --coin C --from A --to B
//                           --amount X [--id ID] [--json] [--timeout SECONDS]
//   corvane-client status --addr HOST:PORT (--id ID | --hash TXHASH) [--json]
//                         [--timeout SECONDS]
//
// Exit status: 0 only when the answer's code is "200"; 1 for any other answer or a
// failed call; 2 for a usage error.

#include <iosfwd>
#include <string>

#include "corvane.pb.h"

namespace corvane::client {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// The answer as lines of "name: value", one per field, request fields under "req".
std::string humanText(const ::service::TransferResponse& resp);
// The answer as one JSON object with the proto field names ("txHash"), every field
// present, empty ones included.
std::string jsonText(const ::service::TransferResponse& resp);

// The whole program; `out` gets the answer, `err` usage and call errors.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace corvane::client
