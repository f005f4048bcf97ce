// What a caller sends that the transfer journal reads: the fields of a retried Transfer,
// compared with the first transfer's, and a GetTransfer query. Whatever they hold, the
// comparison is an equivalence on what it was given, a text always equals itself, and
// the status answer has a code that follows the query (1108 without a key, 200 or 1107
// with one); a stored state text reads back only as itself.
//
// Input: one field a line: id, network, coin, from, to, amount, another amount, a state
// text, and the query's id and hash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "journal/entry.h"
#include "journal/status.h"
#include "lines.h"

namespace {

using namespace corvane;

// A ledger that holds one row, under id "kept" and hash "0xkept".
class OneRow final : public journal::LedgerRows {
 public:
  Result<bool> has(const std::string& txHash) override { return txHash == "0xkept"; }
  Status insert(ledger::TransferRecord&) override { return {}; }
  Result<std::optional<journal::LedgerRow>> findById(const std::string& id) override {
    if (id != "kept") return std::optional<journal::LedgerRow>();
    return row();
  }
  Result<std::optional<journal::LedgerRow>> findByHash(const std::string& txHash) override {
    if (txHash != "0xkept") return std::optional<journal::LedgerRow>();
    return row();
  }

 private:
  static std::optional<journal::LedgerRow> row() {
    return journal::LedgerRow{"kept", "eth", "eth", "0xa", "0xb", "1", "0xkept", ""};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto f = fuzz::linesOf(data, size, 10);
  const journal::Request first{f[0], f[1], f[2], f[3], f[4], f[5]};
  journal::Request retry = first;
  retry.amount = f[6];

  if (!journal::sameTransfer(first, first)) std::abort();
  if (journal::sameTransfer(first, retry) != journal::sameTransfer(retry, first)) std::abort();
  if (f[5] == f[6] && !journal::sameTransfer(first, retry)) std::abort();
  // Any other field different is another transfer.
  journal::Request other = first;
  other.id += "x";
  if (journal::sameTransfer(first, other)) std::abort();

  if (auto state = journal::parseState(f[7]); state && journal::stateName(*state) != f[7]) {
    std::abort();
  }

  ::service::GetTransferRequest query;
  query.set_id(f[8]);
  query.set_txhash(f[9]);
  OneRow ledger;
  auto resp = journal::lookupTransfer(nullptr, ledger, query);
  if (f[8].empty() && f[9].empty()) {
    if (resp.code() != "1108") std::abort();
  } else {
    const bool kept = f[8].empty() ? f[9] == "0xkept" : f[8] == "kept";
    if (resp.code() != (kept ? "200" : "1107")) std::abort();
  }
  return 0;
}
