#pragma once
// A whole transfer through the pipeline, with every peer in this process: the development
// signer answering as Sealwright, the development TRON node's rules answering as the TRON
// node, a scripted Ethereum node, and a ledger in memory. Each answer passes through a
// hook first, so that a fuzz target can replace or alter the one it aims at and see what
// the builders' checks, the signed-transaction check and the answer make of it.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chain/asset.h"
#include "chain/eth/chain.h"
#include "chain/eth/client.h"
#include "chain/tron/address.h"
#include "chain/tron/chain.h"
#include "chain/tron/client.h"
#include "common/text.h"
#include "devnode_chain.h"
#include "ledger/ledger.h"
#include "log/log.h"
#include "server/service.h"
#include "signer.h"
#include "transfer/answer.h"
#include "transfer/pipeline.h"
#include "transfer/sealwright.h"

namespace corvane::fuzz {

// The input as a sequence of fields: a length byte pair (big-endian) then that many bytes;
// a field cut short by the end of the input takes what is left, and fields past the end
// are empty. Mutations that break one field's length still reach the others.
class Fields {
 public:
  Fields(const std::uint8_t* data, std::size_t size)
      : text_(reinterpret_cast<const char*>(data), size) {}
  std::uint8_t byte() {
    if (pos_ >= text_.size()) return 0;
    return static_cast<std::uint8_t>(text_[pos_++]);
  }
  std::string field() {
    std::size_t n = (std::size_t{byte()} << 8) | byte();
    n = std::min(n, text_.size() - pos_);
    std::string out(text_.substr(pos_, n));
    pos_ += n;
    return out;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// An answer as the receiving gRPC stub would hand it on: encoded and decoded again, and
// refused as gRPC C++ refuses what it cannot decode (a string field that is not UTF-8).
template <class Message>
Result<Message> throughWire(Result<Message> answer) {
  if (!answer) return answer;
  Message decoded;
  if (!decoded.ParseFromString(answer->SerializeAsString())) {
    return fail("rpc error: code = Internal desc = grpc: error unmarshalling response");
  }
  return decoded;
}

struct Hooks {
  std::function<Result<::service::KeyResponse>(::service::KeyResponse)> getIndex;
  std::function<Result<::service::SignResponse>(const ::service::SignRequest&,
                                                ::service::SignResponse)>
      sign;
  std::function<Result<protocol::NodeInfo>(protocol::NodeInfo)> nodeInfo;
  std::function<Result<protocol::TransactionExtention>(protocol::TransactionExtention)> built;
  std::function<Result<protocol::Return>(const protocol::Transaction&, protocol::Return)> broadcast;
};

class FakeSealwright final : public transfer::SealwrightClient {
 public:
  FakeSealwright(devsigner::Signer& signer, Hooks& hooks) : signer_(signer), hooks_(hooks) {}
  Result<::service::KeyResponse> GetIndex(const Context&,
                                          const ::service::GetIndexRequest& req) override {
    auto r = signer_.GetIndex(req);
    return throughWire(hooks_.getIndex ? hooks_.getIndex(std::move(r)) : r);
  }
  Result<::service::SignResponse> Sign(const Context&, const ::service::SignRequest& req) override {
    auto r = signer_.Sign(req);
    return throughWire(hooks_.sign ? hooks_.sign(req, std::move(r)) : r);
  }

 private:
  devsigner::Signer& signer_;
  Hooks& hooks_;
};

class FakeTronNode final : public tron::TronClient {
 public:
  FakeTronNode(tron::devnode::Chain& chain, Hooks& hooks) : chain_(chain), hooks_(hooks) {}
  Result<protocol::NodeInfo> getNodeInfo() override {
    auto r = chain_.nodeInfo();
    return throughWire(hooks_.nodeInfo ? hooks_.nodeInfo(std::move(r)) : r);
  }
  Result<protocol::TransactionExtention> createTransaction2(
      const protocol::TransferContract& contract) override {
    auto r = chain_.createTransaction(contract);
    return throughWire(hooks_.built ? hooks_.built(std::move(r)) : r);
  }
  Result<protocol::TransactionExtention> triggerContract(
      const protocol::TriggerSmartContract& contract) override {
    auto r = chain_.triggerContract(contract);
    return throughWire(hooks_.built ? hooks_.built(std::move(r)) : r);
  }
  // Accepts without applying, so that the chain's balances and records stay as they are
  // however many inputs run.
  Result<protocol::Return> broadcastTransaction(const protocol::Transaction& tx) override {
    protocol::Return r;
    r.set_result(true);
    r.set_code(protocol::Return::SUCCESS);
    return throughWire(hooks_.broadcast ? hooks_.broadcast(tx, std::move(r)) : r);
  }
  void close() override {}

 private:
  tron::devnode::Chain& chain_;
  Hooks& hooks_;
};

// An EIP-1559 chain at height 100 that takes every transaction.
class FakeEthNode final : public eth::EthClient {
 public:
  Result<std::uint64_t> blockNumber(const Context&) override { return 100; }
  Result<BigInt> chainId(const Context&) override { return BigInt(1); }
  Result<eth::Header> latestHeader(const Context&) override {
    return eth::Header{BigInt(1000000000)};
  }
  Result<BigInt> maxPriorityFeePerGas(const Context&) override { return BigInt(1000000000); }
  Result<std::uint64_t> estimateGas(const Context&, const eth::CallMsg&) override { return 60000; }
  Result<std::uint64_t> pendingNonce(const Context&, const eth::Address&) override { return 7; }
  Status sendRawTransaction(const Context&, const Bytes& signedBinary) override {
    sent.push_back(signedBinary);
    return {};
  }
  void close() override {}
  std::vector<Bytes> sent;
};

class MemoryLedger final : public ledger::Ledger {
 public:
  Status insert(ledger::TransferRecord& record) override {
    rows.push_back(record);
    return {};
  }
  std::vector<ledger::TransferRecord> rows;
};

inline constexpr const char* kPhrase =
    "test test test test test test test test test test test junk";

// The peers, made once per process; `reset` clears what one input left.
class Peers {
 public:
  static Peers& get() {
    static Peers* p = new Peers();
    return *p;
  }

  void reset() {
    hooks = Hooks{};
    eth->sent.clear();
    ledger->rows.clear();
  }

  std::string address(chain::Network network, int index) {
    ::service::GetAddressRequest req;
    req.set_name("fuzz");
    req.set_network(network == chain::Network::Eth ? "eth" : "tron");
    req.set_index(index);
    return signer->GetAddress(req).address();
  }

  // The request through the service as a call reaches it: the checks, the pipeline, the
  // answer. Aborts when the answer breaks a rule every answer keeps (Sealwright's codes
  // pass through as they come, the empty one too).
  ::service::TransferResponse transfer(const ::service::TransferRequest& req) {
    auto resp = corvane->transfer(Context::background(), req);
    std::string wire;
    if (!resp.SerializeToString(&wire)) std::abort();
    if (validUtf8(resp.msg()) != resp.msg() || validUtf8(resp.code()) != resp.code()) std::abort();
    if (resp.code() == "200") {
      // A success is on its chain and in the ledger, once, with the hash it answers.
      if (resp.txhash().empty() || ledger->rows.size() != 1) std::abort();
      if (ledger->rows[0].TxHash != resp.txhash() || ledger->rows[0].TxId != resp.req().id()) {
        std::abort();
      }
    } else if (!resp.txhash().empty() || !ledger->rows.empty()) {
      std::abort();
    }
    return resp;
  }

  Hooks hooks;
  std::unique_ptr<devsigner::Signer> signer;
  std::unique_ptr<tron::devnode::Chain> tronChain;
  std::shared_ptr<FakeEthNode> eth = std::make_shared<FakeEthNode>();
  std::shared_ptr<FakeTronNode> tron;
  std::shared_ptr<MemoryLedger> ledger = std::make_shared<MemoryLedger>();
  std::shared_ptr<const transfer::Pipeline> pipeline;
  std::unique_ptr<server::Corvane> corvane;

 private:
  Peers() {
    // The keystore lives only for the process: a directory of its own, removed at once
    // (the signer keeps its keys in memory; it writes the file only on changes).
    char dir[] = "/tmp/corvane-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    auto s = devsigner::Signer::open(std::string(dir) + "/keystore.json");
    if (!s || !(*s)->importMnemonic("fuzz", kPhrase, 2)) std::abort();
    signer = std::move(*s);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    tron::devnode::ChainOptions o;
    o.startHeight = 70000;
    for (int i = 0; i < 2; ++i) {
      auto a = tron::decodeAddress(address(chain::Network::Tron, i));
      if (!a) std::abort();
      o.genesis.trx[*a] = 1000000000000;
      for (const auto& t : o.tokens) o.genesis.tokens[t.address][*a] = 1000000000000;
    }
    auto c = tron::devnode::Chain::create(std::move(o));
    if (!c) std::abort();
    tronChain = std::move(*c);
    tron = std::make_shared<FakeTronNode>(*tronChain, hooks);

    auto sealwright = std::make_shared<FakeSealwright>(*signer, hooks);
    std::vector<std::shared_ptr<chain::Chain>> chains{
        eth::makeEthChain([this] { return std::shared_ptr<eth::EthClient>(eth); }),
        tron::makeTronChain([this] { return std::shared_ptr<tron::TronClient>(tron); })};
    pipeline = std::make_shared<const transfer::Pipeline>(std::move(chains), sealwright, ledger);
    corvane = std::make_unique<server::Corvane>(
        [p = pipeline](const Context& ctx, const transfer::CheckedTransfer& t) {
          return p->transfer(ctx, t);
        });
    // Every input would write its entries: only errors, from every logger the transfer
    // touches (they exist once used).
    (void)log::serverLog();
    (void)log::mainLog();
    log::setAllLevels(log::Level::Error);
  }
};

// A request from the signer's key 0 on `network` for `coin` ("eth", "trx", "usdt", "usdc").
inline ::service::TransferRequest request(Peers& peers, chain::Network network,
                                          const std::string& coin, const std::string& amount) {
  ::service::TransferRequest req;
  req.set_id("fuzz-1");
  req.set_network(network == chain::Network::Eth ? "eth" : "tron");
  req.set_coin(coin);
  req.set_from(peers.address(network, 0));
  req.set_to(peers.address(network, 1));
  req.set_amount(amount);
  return req;
}

}  // namespace corvane::fuzz
