// The MySQL host text of the configuration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ledger/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto endpoint = corvane::ledger::parseHost(text);
  if (endpoint) {
    if (endpoint->port == 0 || endpoint->port > 65535 || endpoint->host.empty()) __builtin_trap();
    // What is shown parses back to the same endpoint.
    auto again = corvane::ledger::parseHost(corvane::ledger::endpointText(*endpoint));
    if (!again || !(*again == *endpoint)) __builtin_trap();
  }
  return 0;
}
