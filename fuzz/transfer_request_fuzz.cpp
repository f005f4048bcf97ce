// A Transfer request arrives as raw bytes: whatever they hold, decoding, the checks, the
// pipeline (against peers in this process) and the answer must not crash, and the answer
// keeps its rules: it encodes, it has a code, its message is valid UTF-8, and a "200" is
// recorded once with its hash while nothing else is. A sender of "signer:eth" or
// "signer:tron" stands for the signer's own key, so that inputs get past Sealwright.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pipeline_peers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  auto& peers = fuzz::Peers::get();
  peers.reset();
  ::service::TransferRequest req;
  // What gRPC would refuse to decode never reaches the service.
  if (!req.ParseFromArray(data, static_cast<int>(size))) return 0;
  // The senders the signer holds are the ones a transfer can get far with.
  if (req.from() == "signer:eth") req.set_from(peers.address(chain::Network::Eth, 0));
  if (req.from() == "signer:tron") req.set_from(peers.address(chain::Network::Tron, 0));

  auto resp = peers.transfer(req);
  // Corvane's own codes and the development signer's are never empty.
  if (resp.code().empty()) std::abort();
  return 0;
}
