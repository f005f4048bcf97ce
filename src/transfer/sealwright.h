#pragma once
// Corvane's side of Sealwright, the signing service. One channel for the life of the
// process, shared by every call. Calls carry the caller's Context (the incoming
// Transfer call's deadline and cancellation) and no deadline of their own.

#include <memory>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "sealwright.grpc.pb.h"

namespace corvane::transfer {

// The two calls a transfer makes; Sealwright's other calls (creating mnemonics and keys,
// reading addresses) are its operators' business, not Corvane's.
class SealwrightClient {
 public:
  virtual ~SealwrightClient() = default;
  virtual Result<::service::KeyResponse> GetIndex(const Context& ctx,
                                                  const ::service::GetIndexRequest& req) = 0;
  virtual Result<::service::SignResponse> Sign(const Context& ctx,
                                               const ::service::SignRequest& req) = 0;
};

// Wraps a generated stub (a real channel's, or a test's mock).
std::shared_ptr<SealwrightClient> makeSealwrightClient(
    std::shared_ptr<::service::Sealwright::StubInterface> stub);

// Plaintext channel to `addr`, not waiting for the connection. Fails only for a target
// gRPC cannot parse.
[[nodiscard]] Result<std::shared_ptr<SealwrightClient>> newSealwrightClient(
    const std::string& addr);

}  // namespace corvane::transfer
