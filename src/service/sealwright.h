#pragma once
// Corvane's side of Sealwright, the signing service. One channel for the life of the
// process, shared by every call. Calls carry the caller's Context (the incoming
// Transfer call's deadline and cancellation) and no deadline of their own.

#include <memory>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "sealwright.grpc.pb.h"

namespace corvane::server {

class SealwrightClient {
 public:
  virtual ~SealwrightClient() = default;
  virtual Result<::service::CreateMnemonicResponse> CreateMnemonic(
      const Context& ctx, const ::service::CreateMnemonicRequest& req) = 0;
  virtual Result<::service::KeyResponse> CreateKey(const Context& ctx,
                                                   const ::service::CreateKeyRequest& req) = 0;
  virtual Result<::service::KeyResponse> GetIndex(const Context& ctx,
                                                  const ::service::GetIndexRequest& req) = 0;
  virtual Result<::service::KeyResponse> GetAddress(const Context& ctx,
                                                    const ::service::GetAddressRequest& req) = 0;
  virtual Result<::service::SignResponse> Sign(const Context& ctx,
                                               const ::service::SignRequest& req) = 0;
};

// Wraps a generated stub (a real channel's, or a test's mock).
std::shared_ptr<SealwrightClient> NewSealwrightClient(
    std::shared_ptr<::service::Sealwright::StubInterface> stub);

// Plaintext channel to `addr`, not waiting for the connection. Fails only for a target
// gRPC cannot parse.
[[nodiscard]] Result<std::shared_ptr<SealwrightClient>> newSealwrightClient(
    const std::string& addr);

}  // namespace corvane::server
