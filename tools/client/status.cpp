/*
 * Asks the service for one transfer's record and prints it as JSON or as aligned text. The text
 * form gathers label and value pairs, adds the tracking part when the answer has one, then prints
 * those whose value is not empty, so a field is hidden by giving it an empty value.
 */
#include "status.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "call.h"
#include "client.h"

namespace corvane::client {

std::string statusHumanText(const ::service::GetTransferResponse& resp) {
  // The list's order is the printed order. ledgerRow and rebroadcasts are blanked by hand: "no"
  // appears only for an answer with code "200", and a count of zero is left out.
  std::vector<std::pair<const char*, std::string>> fields = {
      {"source", resp.source()},
      {"state", resp.state()},
      {"id", resp.id()},
      {"network", resp.network()},
      {"coin", resp.coin()},
      {"from", resp.from()},
      {"to", resp.to()},
      {"amount", resp.amount()},
      {"txHash", resp.txhash()},
      {"answerCode", resp.answercode()},
      {"answerMsg", resp.answermsg()},
      {"answerTxHash", resp.answertxhash()},
      {"ledgerRow", resp.code() == "200" ? (resp.ledgerwritten() ? "yes" : "no") : ""},
      {"rebroadcasts", resp.rebroadcasts() ? std::to_string(resp.rebroadcasts()) : ""},
      {"note", resp.note()},
      {"createdAt", resp.createdat()},
      {"updatedAt", resp.updatedat()},
      {"finishedAt", resp.finishedat()},
  };
  if (resp.has_tracking()) {
    const auto& t = resp.tracking();
    // Zero becomes empty and so is not printed. confirmations uses std::to_string directly, so a
    // tracked transfer with none yet still shows 0.
    auto number = [](std::uint64_t v) { return v ? std::to_string(v) : std::string(); };
    std::string hashes;
    // Joined with spaces; a single hash is dropped below, so the line appears only from two hashes
    // on.
    for (const auto& h : t.hashes()) hashes += (hashes.empty() ? "" : " ") + h;
    fields.insert(fields.end(), {{"receipt", t.state()},
                                 {"outcome", t.outcome()},
                                 {"minedHash", t.minedhash()},
                                 {"block", number(t.blocknumber())},
                                 {"confirmations", std::to_string(t.confirmations())},
                                 {"gasUsed", number(t.gasused())},
                                 {"fee", t.fee()},
                                 {"energy", number(t.energy())},
                                 {"feeBumps", number(t.bumps())},
                                 {"hashes", t.hashes_size() > 1 ? hashes : ""},
                                 {"trackNote", t.note()}});
  }
  std::ostringstream o;
  o << "code:         " << resp.code() << "\n"
    << "msg:          " << resp.msg() << "\n";
  for (const auto& [name, value] : fields) {
    if (value.empty()) continue;
    std::string label = std::string(name) + ":";
    // Pads to 14 characters, as the code and msg lines do. The longest label, "confirmations:",
    // already has 14 and grows to 15 so that a space remains.
    label.resize(std::max<std::size_t>(14, label.size() + 1), ' ');
    o << label << value << "\n";
  }
  return o.str();
}

std::string statusJsonText(const ::service::GetTransferResponse& resp) {
  return jsonOf(resp, /*protoNames=*/true);
}

int runStatus(const std::string& addr, const ::service::GetTransferRequest& req, bool json,
              double timeoutSeconds, std::ostream& out, std::ostream& err) {
  auto resp = callCorvane(addr, timeoutSeconds, &::service::Corvane::Stub::GetTransfer, req, err);
  if (!resp) return kExitFailure;
  out << (json ? statusJsonText(*resp) + "\n" : statusHumanText(*resp));
  return resp->code() == "200" ? kExitSuccess : kExitFailure;
}

}  // namespace corvane::client
