// The IPC stream is outside input, and the socket hands it over in pieces of any size:
// the splitter must give the same values, and fail at the same point, whether the bytes
// come whole or in chunks, and every value it gives must reach the answer-to-caller
// matching by "id" in the same way. The first two bytes choose the chunk sizes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/eth/jsonrpc.h"

namespace {

using namespace corvane::eth;

struct Fed {
  std::vector<std::string> values;
  bool failed = false;
};

Fed feedAll(std::string_view text, std::size_t chunk, std::uint32_t seed) {
  JsonStreamSplitter splitter;
  Fed out;
  auto emit = [&](std::string_view v) { out.values.emplace_back(v); };
  while (!text.empty()) {
    std::size_t n = text.size();
    if (chunk > 0) {
      // Sizes 1..chunk, varying piece by piece.
      seed = seed * 1103515245u + 12345u;
      n = std::min(n, 1 + (seed >> 16) % chunk);
    }
    if (!splitter.feed(text.substr(0, n), emit)) {
      out.failed = true;
      break;
    }
    text.remove_prefix(n);
  }
  return out;
}

// The ids each value hands to a waiting caller, and whether it reads as JSON.
std::vector<std::pair<std::uint64_t, std::string>> delivered(const std::vector<std::string>& vs) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& v : vs) {
    auto st = dispatchMessage(v, [&](std::uint64_t id, Json j) { out.emplace_back(id, j.dump()); });
    if (!st) out.emplace_back(0, "not json");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::uint32_t seed = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Fed whole = feedAll(text, 0, seed);
  const Fed pieces = feedAll(text, chunk, seed);
  const Fed bytes = feedAll(text, 1, seed);
  if (whole.failed != pieces.failed || whole.values != pieces.values) std::abort();
  if (whole.failed != bytes.failed || whole.values != bytes.values) std::abort();
  (void)delivered(whole.values);
  return 0;
}
