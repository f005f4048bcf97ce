#pragma once
// corvane-client status: asks a Corvane service what became of one transfer.
//
//   corvane-client status --addr HOST:PORT (--id ID | --hash TXHASH) [--json]
//                         [--timeout SECONDS]
//
// Exit status: 0 when the transfer was found ("200"); 1 otherwise or for a failed call.

#include <iosfwd>
#include <string>

#include "corvane.pb.h"

namespace corvane::client {

// Lines of "name: value"; fields that do not apply (empty) are left out, code and msg
// never.
std::string statusHumanText(const ::service::GetTransferResponse& resp);
// One JSON object with the proto field names, every field present.
std::string statusJsonText(const ::service::GetTransferResponse& resp);

// One GetTransfer call and its printing; the exit status.
int runStatus(const std::string& addr, const ::service::GetTransferRequest& req, bool json,
              double timeoutSeconds, std::ostream& out, std::ostream& err);

}  // namespace corvane::client
