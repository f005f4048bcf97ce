// The corvane binary configured as for a testnet: anvil started with another chain id
// and the tokens at other contracts on both chains. A second anvil on chain id 1, higher
// than the first, is in the same node list: it is left out and logged, and nothing
// reaches it. The ledger is the test MariaDB; the signer and the TRON node run here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "chain/eth/address.h"
#include "chain/tron/address.h"
#include "common/hash.h"
#include "devnode.h"
#include "devnode_genesis.h"
#include "server.h"
#include "shell/child.h"
#include "signer.h"
#include "support/anvil.h"
#include "support/erc20.h"
#include "support/mysql_env.h"
#include "support/stack.h"

namespace corvane::shelltest {
namespace {

using ::testing::HasSubstr;

constexpr const char* kPhrase = "test test test test test test test test test test test junk";
constexpr std::uint64_t kChainId = 11155111;  // Sepolia's, on a local anvil
const BigInt kTokenStart("1000000000000");

// Fixed addresses that hold no code on any anvil until the test puts the token there.
eth::Address ethContract(const std::string& tag) {
  const Hash32 h = keccak256("corvane testnet contract " + tag);
  eth::Address a{};
  std::copy(h.begin() + 12, h.end(), a.begin());
  return a;
}
std::string tronContract(const std::string& tag) {
  const eth::Address a = ethContract("tron " + tag);
  Bytes a21{tron::kAddressPrefix};
  a21.insert(a21.end(), a.begin(), a.end());
  return tron::addressText(a21);
}

class TestnetE2e : public corvane::testsupport::MysqlTest {
 protected:
  void SetUp() override {
    MysqlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CORVANE_ANVIL_ENV(env);
    ASSERT_TRUE(testnet_.start(env.bin, kChainId));
    ASSERT_TRUE(mainnet_.start(env.bin, 1));
    // A height of 0 never selects a node; the chain-1 node is well ahead, so only its
    // chain id keeps it from being chosen.
    ASSERT_TRUE(corvane::testsupport::anvilMine(testnet_.http(), 1));
    ASSERT_TRUE(corvane::testsupport::anvilMine(mainnet_.http(), 100));

    auto signer = devsigner::Signer::open(dir_.path() + "/keystore.json");
    ASSERT_TRUE(signer) << signer.error().message();
    signer_ = std::move(*signer);
    ASSERT_TRUE(signer_->importMnemonic("dev", kPhrase, 2));
    ethFrom_ = addressOf("eth", 0);
    tronFrom_ = addressOf("tron", 0);
    signerServer_ = std::make_unique<devsigner::DevSignerServer>(signer_);
    ASSERT_TRUE(signerServer_->start("127.0.0.1:0"));

    auto rpc = corvane::testsupport::AnvilRpc::dial(testnet_.http());
    ASSERT_TRUE(rpc) << rpc.error().message();
    rpc_ = std::make_unique<corvane::testsupport::AnvilRpc>(std::move(*rpc));
    for (const auto& token : {ethUsdt_, ethUsdc_}) {
      ASSERT_TRUE(corvane::testsupport::installToken(*rpc_, token));
      ASSERT_TRUE(corvane::testsupport::setTokenBalance(*rpc_, token, *eth::parseAddress(ethFrom_),
                                                        kTokenStart));
    }

    // The development node with USDT and USDC moved, as the --token flags move them.
    tron::devnode::NodeOptions o;
    o.listen = "127.0.0.1:0";
    o.blockInterval = std::chrono::milliseconds(0);
    o.chain.startHeight = 100;
    ASSERT_TRUE(tron::devnode::addTokenFlag(o.chain.tokens, "usdt=" + tronUsdt_));
    ASSERT_TRUE(tron::devnode::addTokenFlag(o.chain.tokens, "usdc=" + tronUsdc_));
    auto sender = tron::decodeAddress(tronFrom_);
    ASSERT_TRUE(sender);
    o.chain.genesis.trx[*sender] = 100000000000;
    for (const auto& contract : {tronUsdt_, tronUsdc_}) {
      o.chain.genesis.tokens[*tron::decodeAddress(contract)][*sender] = kTokenStart;
    }
    auto node = tron::devnode::DevNode::start(std::move(o));
    ASSERT_TRUE(node) << node.error().message();
    tron_ = std::move(*node);
  }

  void TearDown() override {
    if (signerServer_) signerServer_->stop();
    MysqlTest::TearDown();
  }

  std::string addressOf(const std::string& network, int index) {
    ::service::GetAddressRequest req;
    req.set_name("dev");
    req.set_network(network);
    req.set_index(index);
    auto r = signer_->GetAddress(req);
    EXPECT_EQ(r.code(), "200") << r.msg();
    return r.address();
  }

  // `extra` goes after the peers: the network keys of the test.
  std::string configYaml(const std::string& extra) const {
    auto m = setting();
    return "mysql:\n  user: '" + m.User + "'\n  password: '" + m.Password + "'\n  host: '" +
           m.Host + "'\n  db: '" + m.DB + "'\nsealwrightaddr: " + signerServer_->address() +
           "\nethrpcaddrs: ['" + mainnet_.http() + "', '" + testnet_.http() +
           "']\ntronrpcaddrs: ['" + tron_->address() + "']\n" + extra;
  }

  std::string testnetKeys() const {
    return "ethchainid: " + std::to_string(kChainId) +
           "\nethusdtcontract: " + eth::checksumText(ethUsdt_) +
           "\nethusdccontract: " + eth::checksumText(ethUsdc_) +
           "\ntronusdtcontract: " + tronUsdt_ + "\ntronusdccontract: " + tronUsdc_ + "\n";
  }

  // The fields of each logged entry with `message`, from the child's standard error.
  static std::vector<nlohmann::json> entries(const std::string& err, const std::string& message) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
      const auto at = line.find("\t" + message + "\t");
      if (at == std::string::npos) continue;
      out.push_back(nlohmann::json::parse(line.substr(at + message.size() + 2), nullptr, false));
    }
    return out;
  }

  BigInt ethBalance(const std::string& coin, const std::string& who) {
    auto a = *eth::parseAddress(who);
    auto b = coin == "eth" ? rpc_->balance(a)
                           : corvane::testsupport::tokenBalance(
                                 *rpc_, coin == "usdt" ? ethUsdt_ : ethUsdc_, a);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : BigInt(-1);
  }

  testsupport::TempDir dir_;
  corvane::testsupport::AnvilProcess testnet_, mainnet_;
  std::unique_ptr<corvane::testsupport::AnvilRpc> rpc_;
  std::shared_ptr<devsigner::Signer> signer_;
  std::unique_ptr<devsigner::DevSignerServer> signerServer_;
  std::unique_ptr<tron::devnode::DevNode> tron_;
  std::string ethFrom_, tronFrom_;
  const eth::Address ethUsdt_ = ethContract("usdt"), ethUsdc_ = ethContract("usdc");
  const std::string tronUsdt_ = tronContract("usdt"), tronUsdc_ = tronContract("usdc");
};

TEST_F(TestnetE2e, EveryTokenMovesOnTheConfiguredChainAndContracts) {
  Child child({"run", "--listen", "127.0.0.1:0", "--config", "app.yaml"}, {},
              {{"app.yaml", configYaml(testnetKeys())}});
  ASSERT_TRUE(child.waitForErr("grpc server Listing on: 127.0.0.1:0\n")) << child.err();
  std::set<int> ports = child.listeningPorts();
  ASSERT_EQ(ports.size(), 1u) << child.err();
  Client client(*ports.begin());

  struct Case {
    const char* network;
    const char* coin;
    const char* amount;
  } const cases[] = {{"eth", "eth", "1000000000000000"},
                     {"eth", "usdt", "1500000"},
                     {"eth", "usdc", "2500000"},
                     {"tron", "usdt", "3500000"},
                     {"tron", "usdc", "4500000"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string network = c.network, coin = c.coin;
    SCOPED_TRACE(network + "/" + coin);
    const std::string to = network == "eth" ? eth::checksumText(ethContract("to " + coin))
                                            : tronContract("to " + coin);
    ::service::TransferResponse resp;
    auto st = client.transfer(
        testsupport::transferRequest("testnet-" + std::to_string(++n), network, coin,
                                     network == "eth" ? ethFrom_ : tronFrom_, to, c.amount),
        resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(resp.code(), "200") << resp.msg() << "\n" << child.err();
    const BigInt amount(c.amount);
    if (network == "eth") {
      auto receipt = testsupport::waitForReceipt(testnet_.http(), resp.txhash(), 30s);
      ASSERT_TRUE(receipt) << receipt.error().message();
      EXPECT_EQ((*receipt)["status"], "0x1");
      auto tx = rpc_->call("eth_getTransactionByHash", eth::Json::array({resp.txhash()}));
      ASSERT_TRUE(tx) << tx.error().message();
      EXPECT_EQ((*tx)["chainId"], "0xaa36a7");
      // A token transfer is a call of the configured contract.
      const std::string called = (*tx)["to"];
      EXPECT_EQ(called, coin == "eth" ? eth::lowerText(*eth::parseAddress(to))
                                      : eth::lowerText(coin == "usdt" ? ethUsdt_ : ethUsdc_));
      EXPECT_EQ(ethBalance(coin, to), amount);
    } else {
      auto b = tron_->chain().tokenBalance(coin == "usdt" ? tronUsdt_ : tronUsdc_, to);
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(*b, amount);
    }
  }

  // The chain-1 node was asked, left out and logged, and never given a transaction.
  const auto wrong = entries(child.err(), "getBestEthNode: wrong chain");
  ASSERT_FALSE(wrong.empty()) << child.err();
  EXPECT_EQ(wrong[0]["rpc"], mainnet_.http());
  EXPECT_EQ(wrong[0]["chainId"], "1");
  EXPECT_EQ(wrong[0]["want"], std::to_string(kChainId));
  auto nonce = corvane::testsupport::anvilCall(mainnet_.http(), "eth_getTransactionCount",
                                               {ethFrom_, "latest"});
  ASSERT_TRUE(nonce) << nonce.error().message();
  EXPECT_EQ(*nonce, "0x0");
  EXPECT_EQ(rows("SELECT tx_id FROM corvane_transaction").size(), std::size(cases));
}

TEST_F(TestnetE2e, WithoutTheKeysTheChainIdOneNodeIsChosen) {
  // The same node list and nothing configured: no node is asked its chain id, the
  // higher one wins as it always did, and the transaction is for chain id 1.
  Child child({"run", "--listen", "127.0.0.1:0", "--config", "app.yaml"}, {},
              {{"app.yaml", configYaml("")}});
  ASSERT_TRUE(child.waitForErr("grpc server Listing on: 127.0.0.1:0\n")) << child.err();
  std::set<int> ports = child.listeningPorts();
  ASSERT_EQ(ports.size(), 1u) << child.err();
  ::service::TransferResponse resp;
  auto st = Client(*ports.begin())
                .transfer(testsupport::transferRequest("mainnet-1", "eth", "eth", ethFrom_,
                                                       eth::checksumText(ethContract("to")), "7"),
                          resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.code(), "200") << resp.msg();
  auto receipt = testsupport::waitForReceipt(mainnet_.http(), resp.txhash(), 30s);
  ASSERT_TRUE(receipt) << receipt.error().message();
  auto tx =
      corvane::testsupport::anvilCall(mainnet_.http(), "eth_getTransactionByHash", {resp.txhash()});
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ((*tx)["chainId"], "0x1");
  EXPECT_TRUE(entries(child.err(), "getBestEthNode: wrong chain").empty()) << child.err();
  EXPECT_THAT(child.err(), ::testing::Not(HasSubstr("chain id unknown")));
}

}  // namespace
}  // namespace corvane::shelltest
