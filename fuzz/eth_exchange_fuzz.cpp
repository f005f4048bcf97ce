// Sealwright's signed exchange text is outside input: reading it must never crash or
// throw, and whatever reads must write and read back to the same transaction.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/eth/builder.h"
#include "chain/eth/exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Both the raw bytes (mostly rejected by the hex decoder) and their hex form (which
  // reaches the JSON reader).
  for (const std::string& input : {std::string(text), hexEncode(text)}) {
    auto tx = eth::unmarshalJEthTx(input);
    if (!tx) continue;
    auto again = eth::marshalJEthTx(*tx);
    if (!again) std::abort();
    auto back = eth::unmarshalJEthTx(*again);
    if (!back || !(*back == *tx)) std::abort();
    (void)eth::ethTxHashText(*tx);
  }
  return 0;
}
