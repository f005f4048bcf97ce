// What a TRON node answers is outside input: CreateTransaction2 and TriggerContract
// replies, BroadcastTransaction's Return and GetNodeInfo. Each input alters one reply of
// an otherwise sound transfer (merged into it, put in its place, or made a failed call)
// and runs the transfer through the builders' checks, the pipeline and the answer. No
// reply may crash it; every answer keeps its rules; and a "200" means the transaction
// broadcast carries exactly the one contract the request asked for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "chain/tron/select.h"
#include "common/hash.h"
#include "pipeline_peers.h"

namespace {

using namespace corvane;
using fuzz::Fields;

// A reply altered as the input says: 0 merged with the bytes, 1 replaced by them (when
// they parse), 2 a failed call with the bytes as its text.
template <class Message>
Result<Message> alter(Message m, std::uint8_t how, const std::string& bytes) {
  switch (how % 3) {
    case 0: (void)m.MergeFromString(bytes); return m;
    case 1: {
      Message other;
      if (other.ParseFromString(bytes)) return other;
      return m;
    }
    default: return fail(bytes);
  }
}

// The transaction's one contract, decoded, as the builder compares it.
std::optional<std::string> contractOf(const protocol::Transaction& tx) {
  if (tx.raw_data().contract_size() != 1) return std::nullopt;
  const auto& c = tx.raw_data().contract(0);
  std::string out = std::to_string(c.type()) + "/" + c.parameter().type_url() + "/";
  if (c.type() == protocol::Transaction::Contract::TransferContract) {
    protocol::TransferContract t;
    if (!t.ParseFromString(c.parameter().value())) return std::nullopt;
    return out + t.SerializeAsString();
  }
  protocol::TriggerSmartContract t;
  if (!t.ParseFromString(c.parameter().value())) return std::nullopt;
  return out + t.SerializeAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& peers = fuzz::Peers::get();
  peers.reset();
  Fields in(data, size);
  const char* coins[] = {"trx", "usdt", "usdc"};
  const std::uint8_t first = in.byte();
  const std::string coin = coins[first % 3];
  const char* amounts[] = {"1000", "1", "9223372036854775807", "9223372036854775808"};
  auto req = fuzz::request(peers, chain::Network::Tron, coin, amounts[(first / 3) % 4]);
  const std::uint8_t reply = in.byte(), how = in.byte();
  const std::string bytes = in.field();

  std::optional<std::string> asked;  // the contract the node first built
  std::optional<std::string> broadcast;
  peers.hooks.broadcast = [&](const protocol::Transaction& tx, protocol::Return r) {
    broadcast = contractOf(tx).value_or("");
    if (reply % 5 == 3) return alter(std::move(r), how, bytes);
    return Result<protocol::Return>(std::move(r));
  };
  switch (reply % 5) {
    case 0: {  // GetNodeInfo, as the node selection reads it
      auto info = alter(peers.tronChain->nodeInfo(), how, bytes);
      peers.hooks.nodeInfo = [info](protocol::NodeInfo) { return info; };
      auto height = tron::getTronBlockNumber(*peers.tron);
      if (height && *height < 0) std::abort();
      return 0;
    }
    case 1:  // the whole reply to CreateTransaction2 or TriggerContract
      peers.hooks.built = [&](protocol::TransactionExtention e) {
        asked = contractOf(e.transaction());
        return alter(std::move(e), how, bytes);
      };
      break;
    case 2:  // its raw_data, with the txid made to match so that the deeper checks run
      peers.hooks.built = [&](protocol::TransactionExtention e) {
        asked = contractOf(e.transaction());
        auto* raw = e.mutable_transaction()->mutable_raw_data();
        if (how & 1) {
          (void)raw->MergeFromString(bytes);
        } else if (raw->contract_size() > 0) {
          // Inside the contract's parameter.
          auto* value = raw->mutable_contract(0)->mutable_parameter()->mutable_value();
          value->append(bytes);
        }
        const std::string encoded = raw->SerializeAsString();
        const auto id = sha256(encoded);
        e.set_txid(std::string(id.begin(), id.end()));
        return Result<protocol::TransactionExtention>(std::move(e));
      };
      break;
    default:
      peers.hooks.built = [&](protocol::TransactionExtention e) {
        asked = contractOf(e.transaction());
        return Result<protocol::TransactionExtention>(std::move(e));
      };
      break;
  }

  auto resp = peers.transfer(req);
  if (resp.code() == "200" && (!asked || !broadcast || *asked != *broadcast)) std::abort();
  return 0;
}
