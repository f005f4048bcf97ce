// unmarshalJTronTx takes the exchange text Sealwright sends back. Whatever the input, it
// must not crash; text it accepts must re-encode to a fixed point (a second decode and
// encode gives the same text), and the signed-transaction check must accept a
// transaction against itself whenever it carries well-formed signatures.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chain/tron/builder.h"
#include "common/hex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // First byte even: the input is the text itself; odd: the rest are the bytes, so the
  // protocol-buffer decoder gets explored as well as the hex decoder.
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text = (data[0] & 1) ? corvane::hexEncode(rest) : std::string(rest);
  auto tx = corvane::tron::unmarshalJTronTx(text);
  if (!tx) return 0;
  auto once = corvane::tron::marshalJTronTx(*tx);
  if (!once) return 0;
  auto again = corvane::tron::unmarshalJTronTx(*once);
  if (!again) std::abort();
  auto twice = corvane::tron::marshalJTronTx(*again);
  if (!twice || *twice != *once) std::abort();
  bool wellSigned = tx->has_raw_data() && tx->signature_size() > 0;
  for (const auto& sig : tx->signature()) wellSigned = wellSigned && sig.size() == 65;
  if (wellSigned && !corvane::tron::checkSignedTronTx(*tx, *tx)) std::abort();
  (void)corvane::tron::tronTxHashText(tx->raw_data().data());
  return 0;
}
