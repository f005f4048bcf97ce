// Texts that come from outside about TRON nodes: the block text a node reports (its
// height) and the node addresses of the configuration (checked, and masked for logs).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chain/tron/grpc_client.h"
#include "chain/tron/select.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto height = corvane::tron::parseTronBlockNumber(text);
  if (height && *height < 0) std::abort();
  (void)corvane::tron::checkTronTarget(text);
  std::string masked = corvane::tron::maskTronAddress(text);
  // Only user-info and what follows the host are touched.
  if (text.find_first_of("@/?#") == std::string_view::npos && masked != text) std::abort();
  return 0;
}
