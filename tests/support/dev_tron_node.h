#pragma once
// The development TRON node as the end-to-end tests run it: on a free loopback port, its
// height moving only when a test moves it, each sender holding the same TRX balance.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/tron/address.h"
#include "common/result.h"
#include "devnode.h"

namespace corvane::testsupport {

[[nodiscard]] inline Result<std::unique_ptr<tron::devnode::DevNode>> startFundedDevNode(
    const std::vector<std::string>& senders, std::int64_t sunEach, std::int64_t startHeight) {
  tron::devnode::NodeOptions o;
  o.listen = "127.0.0.1:0";
  o.blockInterval = std::chrono::milliseconds(0);
  o.chain.startHeight = startHeight;
  for (const auto& sender : senders) {
    auto address = tron::decodeAddress(sender);
    if (!address) return fail("sender " + sender + ": " + address.error().message());
    o.chain.genesis.trx[*address] = sunEach;
  }
  return tron::devnode::DevNode::start(std::move(o));
}

}  // namespace corvane::testsupport
