// Transfers end to end against real peers: MariaDB and anvil from the environment that
// scripts/test sets, the development TRON node and the development signer in-process on
// loopback ports, and Corvane's own service (NewCorvane, the real pipeline) behind a
// gRPC server on a loopback port, called through the generated stub.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/eth/address.h"
#include "chain/eth/builder.h"
#include "chain/eth/exchange.h"
#include "chain/tron/address.h"
#include "chain/tron/builder.h"
#include "common/hash.h"
#include "conf/conf.h"
#include "corvane.grpc.pb.h"
#include "devnode.h"
#include "hd.h"
#include "journal/gate.h"
#include "journal/mysql_store.h"
#include "journal/status.h"
#include "keys.h"
#include "ledger/mysql_ledger.h"
#include "log/log.h"
#include "server.h"
#include "server/service.h"
#include "signer.h"
#include "support/erc20.h"
#include "support/fake_eth_node.h"
#include "support/fake_sealwright.h"
#include "support/mysql_env.h"
#include "support/stack.h"
#include "support/test_keys.h"
#include "support/wait.h"
#include "transfer/node_set.h"
#include "transfer/pipeline.h"
#include "transfer/sealwright.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using ::service::TransferRequest;
using ::service::TransferResponse;
using testsupport::FakeSealwright;

// SetUp feeds this phrase both to the signer's importMnemonic and to mnemonicToSeed, so the
// private keys that the tests sign with directly belong to the same accounts the signer serves.
constexpr const char* kPhrase = "test test test test test test test test test test test junk";
constexpr const char* kMnemonicName = "dev";
// Accounts per network, indexed 0 to 9. Tests name senders and recipients by fixed index, up to
// tronFrom_[9], so a smaller count would index past the end of the address and key vectors.
constexpr int kKeys = 10;

// 100,000 TRX at 1,000,000 sun each. startDevNode narrows it to a signed 64-bit integer for the
// genesis balance, so it has to stay within that range.
const BigInt kTrxStart("100000000000");     // sun per TRON account
const BigInt kTokenStart("1000000000000");  // token base units per account

// A new seed for each call gives a recipient that has received nothing yet. Tests rely on that
// when they compare a recipient's whole balance with the amount sent, instead of measuring a
// difference.
eth::Address randomEthAddress(const std::string& tag) {
  return testsupport::ethAddressFromSeed(testsupport::uniqueSeed(tag));
}

std::string randomTronAddress(const std::string& tag) {
  return testsupport::tronAddressFromSeed(testsupport::uniqueSeed(tag));
}

// Used to send addresses without their checksum capitals and so show that the answer carries the
// normalized form. The cast to unsigned char matters because std::tolower is undefined for
// negative char values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// There is no error case: a network other than "eth" is taken as TRON, and a coin other than
// "usdt" as USDC. Native coins have no contract, so callers deal with them before asking.
std::string tokenContractText(const std::string& network, const std::string& coin) {
  if (network == "eth") return eth::checksumText(coin == "usdt" ? eth::ethUsdt : eth::ethUsdc);
  return std::string(coin == "usdt" ? chain::kTronUsdt : chain::kTronUsdc);
}

// What Corvane itself logged (the in-process signer writes lines of its own).
std::vector<log::Entry> serverEntries(const log::Capture& capture) {
  // Filters by logger name, so a test can assert that the service logged nothing even though other
  // loggers wrote to the same capture.
  std::vector<log::Entry> out;
  for (auto& e : capture.entries()) {
    if (e.logger == "server") out.push_back(e);
  }
  return out;
}

// Corvane's service on a loopback port, wired from conf::conf() as start-up wires it.
struct Service {
  // The registered gRPC handler is built over a raw pointer to this object, so it has to outlive
  // both `registered` and `server`. shutdown() releases the three in that order: server, handler,
  // service.
  std::shared_ptr<server::Corvane> corvane;
  std::unique_ptr<grpc::Service> registered;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<::service::Corvane::Stub> stub;
  std::string address;

  ~Service() { shutdown(); }
  // May be called more than once. After the first call every pointer is null and each step does
  // nothing, which is why a test can shut down explicitly to count log entries and still let the
  // destructor run.
  void shutdown() {
    // Calls in flight get five seconds to finish before gRPC cancels them. Without a deadline, a
    // call that hangs would hang the teardown as well.
    if (server) server->Shutdown(std::chrono::system_clock::now() + 5s);
    server.reset();
    registered.reset();
    // The last reference to the node set: its monitor thread is joined here.
    corvane.reset();
  }
};

// Each test gets its own signer, TRON node and ledger connection, but anvil is the one named in
// the environment and keeps its state between tests. Ethereum checks therefore use fresh
// recipients or compare a nonce before and after, and do not assume an empty chain.
class TransferE2e : public testsupport::MysqlTest {
 protected:
  void SetUp() override {
    testsupport::MysqlTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function. Without this
    // check the rest would run without the database it needs.
    if (IsSkipped() || HasFatalFailure()) return;
    const char* anvil = std::getenv("CORVANE_TEST_ANVIL_HTTP");
    // A variable that is set but empty counts as unset, so it leads to the skip or the failure
    // message and not to a dial of an empty address.
    if (anvil == nullptr || *anvil == '\0') {
      if (testsupport::allowSkip()) GTEST_SKIP() << "CORVANE_TEST_ANVIL_HTTP is not set";
      FAIL() << "CORVANE_TEST_ANVIL_HTTP is not set: run the e2e tests through scripts/test, "
                "which starts anvil (tests/support/peers/anvil.sh)";
    }
    anvilUrl_ = anvil;
    auto rpc = testsupport::AnvilRpc::dial(anvilUrl_);
    ASSERT_TRUE(rpc) << rpc.error().message();
    rpc_ = std::make_unique<testsupport::AnvilRpc>(std::move(*rpc));
    // A height of 0 never selects a node.
    ASSERT_TRUE(rpc_->call("anvil_mine", eth::Json::array({1})));

    // The development signer with the development mnemonic: its eth keys are anvil's
    // funded accounts.
    auto signer = devsigner::Signer::open(dir_.path() + "/keystore.json");
    ASSERT_TRUE(signer) << signer.error().message();
    signer_ = std::move(*signer);
    ASSERT_TRUE(signer_->importMnemonic(kMnemonicName, kPhrase, kKeys));
    // The tests that return wrongly signed transactions need the raw keys, which are derived here
    // from the seed and not taken from the signer. Index i in ethFrom_, tronFrom_, ethKeys_ and
    // tronKeys_ is the same derivation index throughout.
    auto seed = devsigner::mnemonicToSeed(kPhrase);
    for (int i = 0; i < kKeys; ++i) {
      ethFrom_.push_back(addressOf("eth", i));
      tronFrom_.push_back(addressOf("tron", i));
      auto k = devsigner::networkKey(seed, "eth", i);
      ASSERT_TRUE(k);
      ethKeys_.push_back(*k);
      auto tk = devsigner::networkKey(seed, "tron", i);
      ASSERT_TRUE(tk);
      tronKeys_.push_back(*tk);
    }
    startSigner("127.0.0.1:0");

    // Token code at the mainnet addresses and balances for every Ethereum sender but the
    // first, which the anvil tests use.
    for (const auto& token : {eth::ethUsdt, eth::ethUsdc}) {
      ASSERT_TRUE(testsupport::installToken(*rpc_, token));
      for (int i = 1; i < kKeys; ++i) {
        // Balances are set anew for every test, so tokens spent by earlier tests on the shared
        // anvil do not run the senders down.
        ASSERT_TRUE(testsupport::setTokenBalance(*rpc_, token, *eth::parseAddress(ethFrom_[i]),
                                                 kTokenStart));
      }
    }

    // Has to come after the address loop, because the node's genesis balances are built from
    // tronFrom_. The height of 200 is what the monitor tests later look for in the log.
    tronA_ = startDevNode(200);
    ASSERT_NE(tronA_, nullptr);

    auto mysqlLedger = ledger::openLedger(setting());
    ASSERT_TRUE(mysqlLedger) << mysqlLedger.error().message();
    mysqlLedger_ = *mysqlLedger;
  }

  void TearDown() override {
    // Everything that logs stops before the capture it may be writing to goes.
    service_.reset();
    // Null when SetUp returned before starting the signer; gtest runs TearDown even then.
    if (signerServer_) signerServer_->stop();
    capture_.reset();
    testsupport::MysqlTest::TearDown();
  }

  // Records every entry from here on. The fixture owns it, so the service and its node
  // monitor, which outlive a test's body, never log into a capture that has gone.
  log::Capture& startCapture() {
    // Call it before startCorvane when the monitor's first passes matter, and after it when only a
    // transfer's own entries do. The reference stays valid until TearDown resets the capture,
    // which happens after the service has stopped.
    capture_.emplace();
    return *capture_;
  }

  // Asks the signer for the address, so the text is in the form that tests expect the service to
  // echo. Needs the mnemonic imported first.
  std::string addressOf(const std::string& network, int index) {
    ::service::GetAddressRequest req;
    req.set_name(kMnemonicName);
    req.set_network(network);
    req.set_index(index);
    auto r = signer_->GetAddress(req);
    EXPECT_EQ(r.code(), "200") << r.msg();
    return r.address();
  }

  // The new server shares signer_ with any earlier one, so the keys survive a restart. Port 0 lets
  // the system choose; passing a previous address brings the signer back where a running Corvane
  // already expects it.
  void startSigner(const std::string& listen) {
    signerServer_ = std::make_unique<devsigner::DevSignerServer>(signer_);
    auto st = signerServer_->start(listen);
    ASSERT_TRUE(st) << st.error().message();
  }

  // A development TRON node at `height` whose head moves only when a test moves it.
  std::unique_ptr<tron::devnode::DevNode> startDevNode(std::int64_t height) {
    // Funds every address in tronFrom_ with TRX and with both tokens. A node that fails to start
    // is recorded as a test failure and returned as null, so callers check the pointer before
    // using it.
    tron::devnode::NodeOptions o;
    o.listen = "127.0.0.1:0";
    o.blockInterval = 0ms;
    o.chain.startHeight = height;
    for (const auto& t : tronFrom_) {
      auto a = tron::decodeAddress(t);
      EXPECT_TRUE(a);
      o.chain.genesis.trx[*a] = static_cast<std::int64_t>(kTrxStart);
      for (auto contract : {chain::kTronUsdt, chain::kTronUsdc}) {
        o.chain.genesis.tokens[*tron::decodeAddress(contract)][*a] = kTokenStart;
      }
    }
    auto node = tron::devnode::DevNode::start(std::move(o));
    EXPECT_TRUE(node) << node.error().message();
    return node ? std::move(*node) : nullptr;
  }

  // The node set, the Sealwright client, the pipeline and the service over the
  // configured peers, served on a loopback port.
  // With `journalOn`, the transfer journal in this test's database guards every call.
  void startCorvane(const std::string& sealwrightAddr, std::vector<std::string> tronAddrs = {},
                    std::chrono::milliseconds period = 60s, bool journalOn = false) {
    // The old service goes first, which joins its node monitor before the process-wide
    // configuration below is overwritten and a second set of nodes is opened.
    service_.reset();
    conf::Conf& c = conf::conf();
    c.Mysql = setting();
    c.SealwrightAddr = sealwrightAddr;
    c.EthRpcAddrs = {anvilUrl_};
    c.TronRpcAddrs = tronAddrs.empty() ? std::vector<std::string>{tronA_->address()} : tronAddrs;
    transfer::NodeOptions options;
    // The default of 60 seconds keeps monitor passes out of a short test. The monitor tests pass
    // 100 ms or 20 ms so that node changes are noticed while they wait.
    options.period = period;
    auto nodes = transfer::openNodeSet(c.EthRpcAddrs, c.TronRpcAddrs, options);
    ASSERT_TRUE(nodes) << nodes.error().message();
    auto sealwright = transfer::newSealwrightClient(c.SealwrightAddr);
    ASSERT_TRUE(sealwright) << sealwright.error().message();
    // An aliasing shared_ptr: it points at the pool but shares ownership of the ledger, so the
    // pool cannot disappear while the journal store or the row reader still holds it.
    std::shared_ptr<ledger::ConnectionPool> pool(mysqlLedger_, &mysqlLedger_->pool());
    std::shared_ptr<journal::MysqlStore> store;
    std::shared_ptr<journal::Gate> gate;
    // With the journal off, both `store` and `gate` stay null. The pipeline then runs without a
    // gate, and lookupTransfer receives a null store and answers from the ledger rows.
    if (journalOn) {
      auto opened = journal::openStore(pool);
      ASSERT_TRUE(opened) << opened.error().message();
      store = *opened;
      gate = std::make_shared<journal::Gate>(store);
    }
    auto pipeline = std::make_shared<const transfer::Pipeline>(
        transfer::chainsOver(*nodes), *sealwright, mysqlLedger_, chain::AssetTable(), gate);
    auto ledgerRows = std::make_shared<journal::MysqlLedgerRows>(pool, mysqlLedger_);
    auto s = std::make_unique<Service>();
    // Both callbacks capture shared pointers by value, so the pipeline, the store and the row
    // reader live as long as this object. Dropping it in Service::shutdown is what finally lets go
    // of the node set.
    s->corvane = std::make_shared<server::Corvane>(
        [pipeline](const Context& ctx, const transfer::CheckedTransfer& t) {
          return pipeline->transfer(ctx, t);
        },
        [store, ledgerRows](const ::service::GetTransferRequest& req) {
          return journal::lookupTransfer(store.get(), *ledgerRows, req);
        });
    grpc::ServerBuilder builder;
    int port = 0;
    // gRPC writes the chosen port into `port` during BuildAndStart, so it is read only after that
    // call. It stays 0 when the address could not be bound, which the assertion on `port` catches.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    s->registered = server::registerCorvane(builder, s->corvane.get());
    s->server = builder.BuildAndStart();
    ASSERT_NE(s->server, nullptr);
    ASSERT_GT(port, 0);
    s->address = "127.0.0.1:" + std::to_string(port);
    s->stub = ::service::Corvane::NewStub(
        grpc::CreateChannel(s->address, grpc::InsecureChannelCredentials()));
    // Assigned only once everything is up. If an assertion above returns early, the half-built
    // Service is destroyed on the way out and service_ stays null.
    service_ = std::move(s);
  }

  // Separates the two kinds of failure: a transport error fails the test here, while a refusal by
  // the service comes back in the response code for the caller to judge. Several tests call it
  // from many threads at once on the one stub.
  TransferResponse transfer(const TransferRequest& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    TransferResponse resp;
    grpc::Status st = service_->stub->Transfer(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  TransferRequest request(const std::string& network, const std::string& coin, int from,
                          const std::string& to, const std::string& amount) {
    TransferRequest req;
    // The id depends only on network, coin and sender, for example "e2e-eth-usdt-1", so two
    // requests from one sender for one coin share it. Journal tests set an id of their own, since
    // there the id decides whether a call is a retry.
    req.set_id("e2e-" + network + "-" + coin + "-" + std::to_string(from));
    req.set_network(network);
    req.set_coin(coin);
    req.set_from(network == "eth" ? ethFrom_[from] : tronFrom_[from]);
    req.set_to(to);
    req.set_amount(amount);
    return req;
  }

  // Callers index the columns by position: 0 is the transfer's id and 6 the transaction hash. Rows
  // come in the order they were inserted.
  std::vector<testsupport::SqlRow> ledger() {
    return rows(
        "SELECT tx_id, network, coin, `from`, `to`, amount, tx_hash FROM corvane_transaction "
        "ORDER BY id");
  }

  std::uint64_t ethNonce(const std::string& address) {
    // "latest" counts mined transactions only. An unchanged value before and after a transfer
    // therefore shows that none from this account was mined in between.
    auto r = rpc_->call("eth_getTransactionCount", eth::Json::array({lower(address), "latest"}));
    EXPECT_TRUE(r) << r.error().message();
    auto n = r ? eth::readUint64(*r) : Result<std::uint64_t>(fail("no answer"));
    return n ? *n : 0;
  }

  // A failed read is a test failure and yields -1, a value no real balance can equal, so a later
  // comparison cannot pass by accident. A coin other than "eth" or "usdt" is read as USDC.
  BigInt ethBalance(const std::string& coin, const std::string& who) {
    auto a = *eth::parseAddress(who);
    auto b = coin == "eth" ? rpc_->balance(a)
                           : testsupport::tokenBalance(
                                 *rpc_, coin == "usdt" ? eth::ethUsdt : eth::ethUsdc, a);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : BigInt(-1);
  }

  // Takes the node as a parameter because a test may run two. As in ethBalance, a failed read
  // yields -1.
  BigInt tronBalance(tron::devnode::DevNode& node, const std::string& coin,
                     const std::string& who) {
    if (coin == "trx") {
      auto b = node.chain().trxBalance(who);
      EXPECT_TRUE(b) << b.error().message();
      return b ? BigInt(*b) : BigInt(-1);
    }
    auto b = node.chain().tokenBalance(tokenContractText("tron", coin), who);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : BigInt(-1);
  }

  // A Sealwright in front of the real signer whose Sign answer a test may alter.
  void startFakeInFront() {
    // Only GetIndex is forwarded here. The test installs its own Sign handler before the first
    // transfer, and passes the fake's address to Corvane in place of the real signer's.
    ASSERT_TRUE(fake_.start());
    auto signer = signer_;
    fake_.onGetIndex([signer](grpc::ServerContext*, const ::service::GetIndexRequest& req,
                              ::service::KeyResponse* resp) {
      *resp = signer->GetIndex(req);
      return grpc::Status::OK;
    });
  }

  // Waits (boundedly) for a "node monitor" entry matching `pred`.
  template <class Pred>
  bool waitForMonitor(const log::Capture& capture, Pred pred, std::chrono::seconds bound = 30s) {
    // Every round scans the capture from its first entry, so an entry logged before this call can
    // match too. A test that needs further passes counts the entries inside its predicate instead
    // of looking at the fields.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& e : capture.withMessage("node monitor")) {
        if (pred(e.fields)) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // First, so that it is the last member to go.
  std::optional<log::Capture> capture_;
  testsupport::TempDir dir_;
  std::string anvilUrl_;
  std::unique_ptr<testsupport::AnvilRpc> rpc_;
  std::shared_ptr<devsigner::Signer> signer_;
  std::unique_ptr<devsigner::DevSignerServer> signerServer_;
  std::vector<std::string> ethFrom_, tronFrom_;
  // Kept beside the addresses so that a fake Sign handler can sign with the sender's own key or,
  // on purpose, with another account's.
  std::vector<keys::PrivateKey> ethKeys_, tronKeys_;
  std::unique_ptr<tron::devnode::DevNode> tronA_;
  std::shared_ptr<ledger::MysqlLedger> mysqlLedger_;
  FakeSealwright fake_;
  // Declared last, so it is destroyed before the peers and the ledger it talks to, just as
  // TearDown resets it first.
  std::unique_ptr<Service> service_;
};

// ---- All six pairs -------------------------------------------------------------------

struct Pair {
  const char* network;
  const char* coin;
  // Sent as text exactly as written here. The answer and the ledger row must carry this same text,
  // while balances are compared with its parsed value.
  const char* amount;
};
// gtest finds this by argument-dependent lookup and prints "eth usdt" for a failing case instead
// of the struct's raw bytes.
void PrintTo(const Pair& p, std::ostream* os) { *os << p.network << " " << p.coin; }
// The amounts probe number handling. 1000000000000000123 is beyond what a double can hold exactly,
// so its last digits would be lost on such a path. "+0007654321" has a sign and leading zeros: the
// balance must move by 7654321, while the echoed and recorded amount keeps the original spelling.
const Pair kPairs[] = {{"eth", "eth", "1000000000000000123"}, {"eth", "usdt", "1234567"},
                       {"eth", "usdc", "+0007654321"},        {"tron", "trx", "1500000"},
                       {"tron", "usdt", "2500000"},           {"tron", "usdc", "3500000"}};

class EveryPairE2e : public TransferE2e, public ::testing::WithParamInterface<Pair> {};

// Follows one transfer through every place it leaves a trace: the answer, the chain, both
// balances, the ledger row and the log. Both balances are tied to the same parsed amount, so a
// unit or rounding error on either side shows.
TEST_P(EveryPairE2e, IsOnTheChainInTheLedgerAndMovesTheBalance) {
  const Pair p = GetParam();
  const std::string network = p.network, coin = p.coin;
  startCorvane(signerServer_->address());
  const BigInt amount = *parseDecimal(p.amount);
  const int from = 1;
  std::string to =
      network == "eth" ? eth::checksumText(randomEthAddress("to")) : randomTronAddress("to");
  // Ethereum addresses go out in lower case and must come back with their checksum capitals. TRON
  // addresses are Base58, where case carries information, so they are sent unchanged.
  TransferRequest req = request(network, coin, from, network == "eth" ? lower(to) : to, p.amount);
  if (network == "eth") req.set_from(lower(req.from()));

  const BigInt fromBefore = network == "eth" ? ethBalance(coin, ethFrom_[from])
                                             : tronBalance(*tronA_, coin, tronFrom_[from]);
  log::Capture& capture = startCapture();
  TransferResponse resp = transfer(req);
  ASSERT_EQ(resp.code(), "200") << resp.msg();
  EXPECT_EQ(resp.msg(), "success");
  // 66 characters are "0x" and 64 hex digits for a 32-byte hash. TRON hashes get the same prefix,
  // which is why it is put in front of the node's own txid in the comparison further down.
  ASSERT_EQ(resp.txhash().size(), 66u);
  EXPECT_EQ(resp.txhash().rfind("0x", 0), 0u);
  // The answer echoes the request with the normalized addresses.
  EXPECT_EQ(resp.req().id(), req.id());
  EXPECT_EQ(resp.req().network(), network);
  EXPECT_EQ(resp.req().coin(), coin);
  EXPECT_EQ(resp.req().from(), network == "eth" ? ethFrom_[from] : tronFrom_[from]);
  EXPECT_EQ(resp.req().to(), to);
  EXPECT_EQ(resp.req().amount(), p.amount);

  if (network == "eth") {
    auto receipt = testsupport::waitForReceipt(anvilUrl_, resp.txhash(), 30s);
    ASSERT_TRUE(receipt) << receipt.error().message();
    EXPECT_EQ((*receipt)["transactionHash"], resp.txhash());
    EXPECT_EQ((*receipt)["status"], "0x1");
    EXPECT_EQ(ethBalance(coin, to), amount);
    // Gas is paid in ether, so for a token the sender loses exactly the amount. For ether itself
    // the gas comes off the same balance, and the exact check is left out.
    if (coin != "eth") {
      EXPECT_EQ(ethBalance(coin, ethFrom_[from]), fromBefore - amount);
    }
  } else {
    auto applied = tronA_->chain().applied();
    // The node was started for this test alone, so this transfer has to be the only transaction it
    // has applied.
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ("0x" + hexEncode(applied[0].txid), resp.txhash());
    EXPECT_EQ(tronBalance(*tronA_, coin, to), amount);
    if (coin != "trx") {
      EXPECT_EQ(tronBalance(*tronA_, coin, tronFrom_[from]), fromBefore - amount);
    } else {
      // An upper bound rather than equality, because fees may be taken from the same TRX balance
      // as the amount.
      EXPECT_LE(tronBalance(*tronA_, coin, tronFrom_[from]), fromBefore - amount);
    }
  }

  auto rowsNow = ledger();
  ASSERT_EQ(rowsNow.size(), 1u);
  const testsupport::SqlRow want = {req.id(),        network,  coin,         resp.req().from(),
                                    resp.req().to(), p.amount, resp.txhash()};
  // Compares the whole row at once, so a swapped or reformatted column fails too. The addresses
  // are the normalized ones from the answer, the amount is the text as requested.
  EXPECT_EQ(rowsNow[0], want);
  EXPECT_EQ(capture.withMessage("send transaction to chain").size(), 1u);
  EXPECT_TRUE(capture.withMessage("save transaction to mysql failed").empty());
}

INSTANTIATE_TEST_SUITE_P(Pairs, EveryPairE2e, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair>& i) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // hence "eth_usdt" and not the form with a space that PrintTo gives.
                           return std::string(i.param.network) + "_" + i.param.coin;
                         });

// ---- Sealwright's answers ------------------------------------------------------------

TEST_F(TransferE2e, SenderUnknownToSealwrightGetsItsAnswerUnchanged) {
  startCorvane(signerServer_->address());
  const std::string stranger = eth::checksumText(randomEthAddress("stranger"));
  ::service::GetIndexRequest direct;
  // The signer is asked directly first, so the expected code and text are whatever it really says,
  // and the test does not have to repeat its wording.
  direct.set_network("eth");
  direct.set_address(stranger);
  const auto expected = signer_->GetIndex(direct);
  ASSERT_NE(expected.code(), "200");

  auto req = request("eth", "eth", 1, ethFrom_[2], "1");
  req.set_from(stranger);
  auto resp = transfer(req);
  EXPECT_EQ(resp.code(), expected.code());
  EXPECT_EQ(resp.msg(), expected.msg());
  EXPECT_EQ(resp.txhash(), "");
  EXPECT_TRUE(ledger().empty());
}

TEST_F(TransferE2e, SignRefusalGetsItsAnswerUnchanged) {
  startFakeInFront();
  fake_.onSign(FakeSealwright::signAnswer("4003", "refused by signing policy"));
  startCorvane(fake_.address());
  // Together with the empty applied list and the empty ledger, this shows that a refused signature
  // ends the transfer on both chains before anything is submitted.
  const auto nonce = ethNonce(ethFrom_[1]);
  for (const auto& [network, coin] : {std::pair{"eth", "usdt"}, std::pair{"tron", "trx"}}) {
    auto req =
        request(network, coin, 1, std::string(network) == "eth" ? ethFrom_[2] : tronFrom_[2], "10");
    auto resp = transfer(req);
    EXPECT_EQ(resp.code(), "4003");
    EXPECT_EQ(resp.msg(), "refused by signing policy");
    EXPECT_EQ(resp.txhash(), "");
  }
  EXPECT_EQ(ethNonce(ethFrom_[1]), nonce);
  EXPECT_TRUE(tronA_->chain().applied().empty());
  EXPECT_TRUE(ledger().empty());
}

TEST_F(TransferE2e, SealwrightDownAnswers1103AndRecoversWithoutRestart) {
  startCorvane(signerServer_->address());
  // Saved before the stop, because the signer has to come back on the same port: Corvane's client
  // knows only this address.
  const std::string addr = signerServer_->address();
  signerServer_->stop();
  signerServer_.reset();

  auto resp = transfer(request("tron", "trx", 1, tronFrom_[2], "100"));
  EXPECT_EQ(resp.code(), "1103");
  // rfind with position 0 is a starts-with test. The description after the prefix depends on the
  // transport, so it is not compared.
  EXPECT_EQ(resp.msg().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << resp.msg();
  EXPECT_TRUE(ledger().empty());

  startSigner(addr);
  // The channel reconnects with its own back-off; Corvane is not restarted.
  TransferResponse again;
  // Up to 300 tries 100 ms apart. Only 1103 is retried, so any other refusal ends the loop and
  // fails below. The single ledger row at the end confirms that the refused tries sent nothing
  // that was recorded.
  for (int i = 0; i < 300; ++i) {
    again = transfer(request("tron", "trx", 1, tronFrom_[2], "100"));
    if (again.code() != "1103") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(again.code(), "200") << again.msg();
  EXPECT_EQ(ledger().size(), 1u);
}

// ---- What a misbehaving signer returns -----------------------------------------------

enum class Tamper { NotHex, OtherRecipient, OtherAmount, OtherKey, TronOtherRecipient };

struct TamperCase {
  const char* name;
  const char* network;
  // Decides where the recipient sits in the transaction: a native coin has it in a field of its
  // own, a token inside the contract call's data. That is why recipient changes are tried with
  // both.
  const char* coin;
  Tamper tamper;
};
void PrintTo(const TamperCase& c, std::ostream* os) { *os << c.name; }

const TamperCase kTampers[] = {
    {"eth_not_hex", "eth", "eth", Tamper::NotHex},
    {"tron_not_hex", "tron", "trx", Tamper::NotHex},
    {"eth_other_recipient", "eth", "eth", Tamper::OtherRecipient},
    {"eth_token_other_recipient", "eth", "usdt", Tamper::OtherRecipient},
    {"eth_other_amount", "eth", "eth", Tamper::OtherAmount},
    {"eth_other_key", "eth", "usdc", Tamper::OtherKey},
    {"tron_other_recipient", "tron", "trx", Tamper::TronOtherRecipient},
    {"tron_token_other_recipient", "tron", "usdt", Tamper::TronOtherRecipient},
};

class TamperE2e : public TransferE2e, public ::testing::WithParamInterface<TamperCase> {};

// The fake signer unpacks the transaction it is asked to sign, changes one thing, signs the result
// and answers "200". Apart from the other-key case the signature is valid for the altered content,
// so only a comparison with what was asked for can tell the difference.
TEST_P(TamperE2e, IsRefusedWith1100AndNothingIsSubmittedOrRecorded) {
  const TamperCase c = GetParam();
  startFakeInFront();
  // Local copies, so the handler, which runs on a gRPC thread and captures by value, holds its own
  // keys and does not reach back into the fixture.
  const auto ethKeys = ethKeys_;
  const auto tronKeys = tronKeys_;
  const std::string thief = eth::checksumText(randomEthAddress("thief"));
  const std::string tronThief = randomTronAddress("thief");
  fake_.onSign([=](grpc::ServerContext*, const ::service::SignRequest& req,
                   ::service::SignResponse* resp) {
    resp->set_code("200");
    resp->set_msg("success");
    resp->set_network(req.network());
    resp->set_sender(req.sender());
    // Handled before the transaction is parsed, so one branch serves both networks.
    if (c.tamper == Tamper::NotHex) {
      resp->set_signedtx("this is not hex");
      return grpc::Status::OK;
    }
    if (req.network() == "eth") {
      auto tx = eth::unmarshalJEthTx(req.tx());
      if (!tx) return grpc::Status(grpc::StatusCode::INTERNAL, tx.error().message());
      if (c.tamper == Tamper::OtherRecipient) {
        // Empty data means a plain ether transfer, where `to` is the recipient. For a token `to`
        // is the contract, so the call data is rebuilt to pay the thief instead, with an amount of
        // 1.
        if (tx->data.empty()) {
          tx->to = *eth::parseAddress(thief);
        } else {
          auto data = eth::packTransfer(*eth::parseAddress(thief), BigInt(1));
          tx->data = *data;
        }
      }
      // The request asks for 1000 wei, so the signed transaction carries 2000 with everything else
      // unchanged.
      if (c.tamper == Tamper::OtherAmount) tx->value += 1000;
      auto text = eth::marshalJEthTx(*tx);
      // The sender is account 1. Signing with key 3 leaves the content untouched, but the
      // signature then recovers to a different address.
      auto signedText = devsigner::signEth(*text, ethKeys[c.tamper == Tamper::OtherKey ? 3 : 1]);
      if (!signedText) return grpc::Status(grpc::StatusCode::INTERNAL, "sign failed");
      resp->set_signedtx(*signedText);
      return grpc::Status::OK;
    }
    auto tx = tron::unmarshalJTronTx(req.tx());
    if (!tx) return grpc::Status(grpc::StatusCode::INTERNAL, tx.error().message());
    auto* contract = tx->mutable_raw_data()->mutable_contract(0);
    // A decoded TRON address has 21 bytes, a network prefix and then the 20-byte account. The
    // native contract takes all 21, a token call only the last 20.
    auto thief21 = *tron::decodeAddress(tronThief);
    if (contract->type() == protocol::Transaction::Contract::TransferContract) {
      protocol::TransferContract t;
      t.ParseFromString(contract->parameter().value());
      t.set_to_address(toString(thief21));
      contract->mutable_parameter()->set_value(t.SerializeAsString());
    } else {
      protocol::TriggerSmartContract t;
      t.ParseFromString(contract->parameter().value());
      std::string data = t.data();
      // The recipient word's last 20 bytes of transfer(address,uint256).
      data.replace(4 + 12, 20, toString(std::span(thief21).subspan(1)));
      t.set_data(data);
      contract->mutable_parameter()->set_value(t.SerializeAsString());
    }
    auto text = tron::marshalJTronTx(*tx);
    auto signedText = devsigner::signTron(*text, tronKeys[1]);
    if (!signedText) return grpc::Status(grpc::StatusCode::INTERNAL, "sign failed");
    resp->set_signedtx(*signedText);
    return grpc::Status::OK;
  });
  startCorvane(fake_.address());

  const std::string network = c.network;
  const auto nonce = ethNonce(ethFrom_[1]);
  log::Capture& capture = startCapture();
  auto resp =
      transfer(request(network, c.coin, 1, network == "eth" ? ethFrom_[2] : tronFrom_[2], "1000"));
  EXPECT_EQ(resp.code(), "1100");
  EXPECT_FALSE(resp.msg().empty());
  EXPECT_EQ(resp.txhash(), "");
  // One request only: the service does not ask the signer again after rejecting what it returned.
  EXPECT_EQ(fake_.signRequests().size(), 1u);
  EXPECT_EQ(ethNonce(ethFrom_[1]), nonce);
  EXPECT_TRUE(tronA_->chain().applied().empty());
  EXPECT_TRUE(ledger().empty());
  // Indexing element 0 in the message is fine because gtest evaluates the streamed part only when
  // the expectation has failed, that is, when there is at least one entry.
  EXPECT_TRUE(serverEntries(capture).empty()) << serverEntries(capture)[0].line;
}

INSTANTIATE_TEST_SUITE_P(Cases, TamperE2e, ::testing::ValuesIn(kTampers),
                         [](const ::testing::TestParamInfo<TamperCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(TransferE2e, RefusedTronBroadcastAnswersWithTheNodesJsonText) {
  // Signed by a key that does not own the account: the node refuses the signature.
  startFakeInFront();
  const auto wrongKey = tronKeys_[4];
  fake_.onSign(
      [=](grpc::ServerContext*, const ::service::SignRequest& req, ::service::SignResponse* resp) {
        // The transaction's content is unchanged and only the key is wrong, so this reaches the
        // node, unlike the altered recipients above.
        auto signedText = devsigner::signTron(req.tx(), wrongKey);
        if (!signedText) return grpc::Status(grpc::StatusCode::INTERNAL, "sign failed");
        resp->set_code("200");
        resp->set_msg("success");
        resp->set_signedtx(*signedText);
        return grpc::Status::OK;
      });
  startCorvane(fake_.address());
  log::Capture& capture = startCapture();
  auto resp = transfer(request("tron", "trx", 1, tronFrom_[2], "1000"));
  EXPECT_EQ(resp.code(), "1100");
  EXPECT_EQ(resp.txhash(), "");
  // Parsing with exceptions off turns malformed text into a discarded value, which the next
  // assertion reports together with the text itself.
  auto json = nlohmann::json::parse(resp.msg(), nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << resp.msg();
  ASSERT_TRUE(json.is_object()) << resp.msg();
  // The node's Return as JSON: code SIGERROR (1), message base64.
  EXPECT_EQ(json["code"], static_cast<int>(protocol::Return::SIGERROR)) << resp.msg();
  EXPECT_TRUE(json.contains("message")) << resp.msg();
  EXPECT_TRUE(tronA_->chain().applied().empty());
  EXPECT_TRUE(ledger().empty());
  EXPECT_TRUE(serverEntries(capture).empty());
}

// ---- Ledger --------------------------------------------------------------------------

TEST_F(TransferE2e, DuplicateHashInTheLedgerStillSucceedsWithOneWarnEntry) {
  // At signing time the hash is known: a row with it is put in the ledger first.
  startFakeInFront();
  auto signer = signer_;
  // The handler opens its own database connection from a gRPC thread, so it takes copies of the
  // connection settings and the database name.
  auto env = env_;
  const std::string db = db_;
  fake_.onSign(
      [=](grpc::ServerContext*, const ::service::SignRequest& req, ::service::SignResponse* resp) {
        *resp = signer->Sign(req);
        auto tx = tron::unmarshalJTronTx(resp->signedtx());
        if (!tx) return grpc::Status(grpc::StatusCode::INTERNAL, "unreadable");
        // A TRON transaction id is the SHA-256 of the raw data without the signature. It can
        // therefore be computed here, before the broadcast, and must equal the hash the service
        // will try to record.
        const std::string hash = "0x" + hexEncode(sha256(tx->raw_data().SerializeAsString()));
        auto admin = testsupport::MysqlAdmin::connect(env, db);
        if (!admin) return grpc::Status(grpc::StatusCode::INTERNAL, admin.error().message());
        auto st = (*admin)->exec(
            "INSERT INTO corvane_transaction (tx_id, network, coin, `from`, `to`, amount, tx_hash) "
            "VALUES ('earlier', 'tron', 'trx', 'a', 'b', '1', " +
            (*admin)->literal(hash) + ")");
        if (!st) return grpc::Status(grpc::StatusCode::INTERNAL, st.error().message());
        return grpc::Status::OK;
      });
  startCorvane(fake_.address());
  log::Capture& capture = startCapture();
  auto req = request("tron", "trx", 1, tronFrom_[2], "1000");
  auto resp = transfer(req);
  ASSERT_EQ(resp.code(), "200") << resp.msg();
  EXPECT_EQ(resp.msg(), "success");
  // The transfer reached the chain before its ledger insert failed, so the caller still gets "200"
  // and a warning is all that marks the lost row. Answering with an error would invite a second
  // payment.
  EXPECT_EQ(tronA_->chain().applied().size(), 1u);
  auto warns = capture.withMessage("save transaction to mysql failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, "WARN");
  EXPECT_EQ(warns[0].fields["txhash"], resp.txhash());
  EXPECT_EQ(warns[0].fields["id"], req.id());
  std::vector<std::string> keys;
  // The fields are ordered JSON, so this loop yields the keys in the order they were logged and
  // the comparison below fixes their order as well as their names.
  for (auto it = warns[0].fields.begin(); it != warns[0].fields.end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "network", "coin", "from", "to", "amount",
                                            "txhash", "err"}));
  auto rowsNow = ledger();
  ASSERT_EQ(rowsNow.size(), 1u);
  EXPECT_EQ(rowsNow[0][0], "earlier");
}

// ---- The monitor against real TRON nodes ---------------------------------------------

TEST_F(TransferE2e, MonitorReplacesAFailedNodeAndKeepsASteadyOne) {
  // The second node is lower, 100 against 200, so the first is the one chosen at start-up. The
  // height in each log entry then tells which node is in use.
  auto tronB = startDevNode(100);
  ASSERT_NE(tronB, nullptr);
  log::Capture& capture = startCapture();
  startCorvane(signerServer_->address(), {tronA_->address(), tronB->address()}, 100ms);
  auto tronIs = [](std::int64_t h) {
    return [h](const nlohmann::ordered_json& f) { return f["tronBlockNumber"] == h; };
  };
  // Steady at 200: kept, pass after pass.
  ASSERT_TRUE(waitForMonitor(capture, [&](const nlohmann::ordered_json&) {
    // Ignores the entry it is given and counts all passes so far. waitForMonitor calls it once per
    // recorded entry, so it is first asked after the first pass.
    return capture.withMessage("node monitor").size() >= 3;
  }));
  // anvil only grows: its recorded height stays the one seen at selection.
  const auto firstEth = capture.withMessage("node monitor")[0].fields["ethBlockNumber"];
  EXPECT_GT(firstEth.get<std::uint64_t>(), 0u);
  for (const auto& e : capture.withMessage("node monitor")) {
    EXPECT_EQ(e.fields["tronBlockNumber"], 200);
    EXPECT_EQ(e.fields["ethBlockNumber"], firstEth);
  }
  EXPECT_TRUE(capture.withMessage("keepTronClientConnect: getBestTronNode").empty());

  tronA_->stop();
  ASSERT_TRUE(waitForMonitor(capture, tronIs(100)));
  auto resp = transfer(request("tron", "trx", 1, tronFrom_[2], "1000"));
  ASSERT_EQ(resp.code(), "200") << resp.msg();
  // The transaction is looked for on the second node itself, which shows that transfers follow the
  // monitor's choice and that it is not just a matter of logging.
  ASSERT_EQ(tronB->chain().applied().size(), 1u);
  EXPECT_EQ("0x" + hexEncode(tronB->chain().applied()[0].txid), resp.txhash());
}

TEST_F(TransferE2e, MonitorChoosesTheOnlyNodeAgainWhenItGoesLower) {
  log::Capture& capture = startCapture();
  startCorvane(signerServer_->address(), {tronA_->address()}, 100ms);
  ASSERT_TRUE(waitForMonitor(
      capture, [](const nlohmann::ordered_json& f) { return f["tronBlockNumber"] == 200; }));
  // A single candidate that falls below its recorded height is replaced by itself: the new
  // selection accepts 150, and no selection error may be logged on the way.
  tronA_->chain().setHeight(150);
  ASSERT_TRUE(waitForMonitor(
      capture, [](const nlohmann::ordered_json& f) { return f["tronBlockNumber"] == 150; }));
  EXPECT_TRUE(capture.withMessage("keepTronClientConnect: getBestTronNode").empty());
  auto resp = transfer(request("tron", "usdc", 1, tronFrom_[2], "1000"));
  EXPECT_EQ(resp.code(), "200") << resp.msg();
}

TEST_F(TransferE2e, AllTronNodesDownLogsAnErrorEveryPassAndTransfersFail) {
  log::Capture& capture = startCapture();
  startCorvane(signerServer_->address(), {tronA_->address()}, 100ms);
  // Stopped only after start-up, because opening the node set needs a node to choose: the process
  // test further down expects start-up to fail without one.
  tronA_->stop();
  ASSERT_TRUE(waitForMonitor(capture, [&](const nlohmann::ordered_json&) {
    return capture.withMessage("node monitor").size() >= 3;
  }));
  auto resp = transfer(request("tron", "trx", 1, tronFrom_[2], "1000"));
  EXPECT_EQ(resp.code(), "1100");
  EXPECT_FALSE(resp.msg().empty());
  // Stopping the service joins the monitor, so every pass is complete when counting.
  service_->shutdown();
  auto passes = capture.withMessage("node monitor");
  auto errors = capture.withMessage("keepTronClientConnect: getBestTronNode");
  ASSERT_GE(passes.size(), 3u);
  // One error for each pass: the failure is neither reported just once nor repeated within a pass.
  // The recorded height of 0 stands for having no node.
  EXPECT_EQ(errors.size(), passes.size());
  for (const auto& e : passes) EXPECT_EQ(e.fields["tronBlockNumber"], 0);
  for (const auto& e : errors) EXPECT_EQ(e.level, "ERROR");
  EXPECT_TRUE(ledger().empty());
}

TEST_F(TransferE2e, SwapsDuringTransfersInFlightEndCleanly) {
  log::Capture& capture = startCapture();
  // Passes every 20 ms against a height lowered every 15 ms keep the node below its recorded
  // height nearly all the time, so clients are swapped while transfers are using them.
  startCorvane(signerServer_->address(), {tronA_->address()}, 20ms);
  std::atomic<bool> done{false};
  // Every pass finds the node lower than recorded and replaces (and closes) its client.
  std::thread lowering([&] {
    // High enough never to reach zero during the test: at 15 ms a step, 10,000 steps take at least
    // 150 seconds.
    std::int64_t h = 10000;
    tronA_->chain().setHeight(h);
    while (!done) {
      tronA_->chain().setHeight(--h);
      std::this_thread::sleep_for(15ms);
    }
  });
  std::mutex mu;
  std::vector<TransferResponse> answers;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each thread has its own sender, and its amounts run from 100 to 109. All 40 transfers
        // therefore differ in content, so two equal hashes could not be explained by two equal
        // transactions.
        auto r = transfer(request("tron", "trx", t, tronFrom_[9], std::to_string(100 + i)));
        std::lock_guard lock(mu);
        answers.push_back(r);
      }
    });
  }
  // The senders are joined before `done` is set, so the height keeps falling until the last of
  // their transfers has been answered.
  for (auto& s : senders) s.join();
  done = true;
  lowering.join();
  // Two more passes and the node is steady again (the last lowering has been seen);
  // then transfers go through on the client chosen last.
  const auto passesSoFar = capture.withMessage("node monitor").size();
  ASSERT_TRUE(waitForMonitor(capture, [&](const nlohmann::ordered_json&) {
    return capture.withMessage("node monitor").size() >= passesSoFar + 2;
  }));
  // Made once the height has stopped moving, so unlike the 40 before it this transfer has no
  // excuse to fail.
  auto after = transfer(request("tron", "trx", 5, tronFrom_[9], "77"));
  EXPECT_EQ(after.code(), "200") << after.msg();
  service_->shutdown();

  std::size_t ok = 0;
  std::set<std::string> hashes;
  for (const auto& a : answers) {
    // A transfer caught by a swap may fail with 1100, and how many do depends on timing. The row
    // count is therefore compared with the number of successes counted here, not with a fixed
    // figure.
    EXPECT_TRUE(a.code() == "200" || a.code() == "1100") << a.code() << " " << a.msg();
    if (a.code() == "200") {
      ++ok;
      hashes.insert(a.txhash());
    }
  }
  // Each "200" left exactly one row; the failures none.
  EXPECT_EQ(ledger().size(), ok + (after.code() == "200" ? 1 : 0));
  EXPECT_EQ(hashes.size(), ok);
  EXPECT_GE(capture.withMessage("node monitor").size(), 2u);
}

// ---- Concurrency ---------------------------------------------------------------------

TEST_F(TransferE2e, ManyConcurrentTransfersFromDifferentSendersAllSucceed) {
  startCorvane(signerServer_->address());
  struct Job {
    TransferRequest req;
    TransferResponse resp;
  };
  std::vector<Job> jobs;
  const char* ethCoins[] = {"eth", "usdt", "usdc"};
  const char* tronCoins[] = {"trx", "usdt", "usdc"};
  // Senders 1 to 9 on two networks give 18 jobs. No sender appears twice on one network, which
  // keeps the Ethereum transfers from competing for a nonce. The remainder spreads the coins:
  // sender 1 sends usdt, 2 usdc, 3 the native coin.
  for (int i = 1; i < kKeys; ++i) {
    jobs.push_back(
        {request("eth", ethCoins[i % 3], i, eth::checksumText(randomEthAddress("c")), "1000"), {}});
    jobs.push_back({request("tron", tronCoins[i % 3], i, randomTronAddress("c"), "1000"), {}});
  }
  std::vector<std::thread> threads;
  // Each thread holds a reference to its own element, so the vector is complete before the first
  // thread starts. Adding a job later could move the elements under the running threads.
  for (auto& j : jobs) threads.emplace_back([&] { j.resp = transfer(j.req); });
  for (auto& t : threads) t.join();

  std::set<std::string> hashes;
  for (const auto& j : jobs) {
    EXPECT_EQ(j.resp.code(), "200")
        << j.req.network() << "/" << j.req.coin() << ": " << j.resp.msg();
    hashes.insert(j.resp.txhash());
  }
  EXPECT_EQ(hashes.size(), jobs.size());
  auto rowsNow = ledger();
  EXPECT_EQ(rowsNow.size(), jobs.size());
  std::set<std::string> recorded;
  for (const auto& r : rowsNow) recorded.insert(*r[6]);
  // Comparing the two sets shows that each answered hash has its own row and that no row carries a
  // hash nobody was given.
  EXPECT_EQ(recorded, hashes);
}

// ---- The corvane process -------------------------------------------------------------

// `corvane run` with a configuration file: start-up opens the ledger, listens, builds the
// service with NewCorvane and serves transfers.
TEST_F(TransferE2e, CorvaneProcessServesTransfersFromItsConfiguration) {
  const std::string binary = testsupport::builtBinary("src/corvane");
  const std::string config = dir_.path() + "/corvane.yaml";
  auto writeConfig = [&](const std::string& tronAddr) {
    std::ofstream out(config);
    out << "mysql:\n  user: '" << env_.user << "'\n  password: '" << env_.password << "'\n  host: '"
        << env_.host << "'\n  db: '" << db_ << "'\n"
        << "sealwrightaddr: '" << signerServer_->address() << "'\n"
        << "ethrpcaddrs:\n  - '" << anvilUrl_ << "'\n"
        << "tronrpcaddrs:\n  - '" << tronAddr << "'\n";
  };
  writeConfig(tronA_->address());
  // The port is picked beforehand because the process has to be told where to listen, and the test
  // needs the same address for its log check and its channel.
  const std::string listen = "127.0.0.1:" + std::to_string(testsupport::freePort());
  auto child = testsupport::ChildProcess::start(
      {binary, "run", "--listen", listen, "--config", config}, dir_.path() + "/corvane.log");
  ASSERT_TRUE(child) << child.error().message();
  auto line = (*child)->waitForOutput("grpc server Listing on: " + listen, 30s);
  ASSERT_TRUE(line) << line.error().message();
  ASSERT_TRUE(testsupport::waitForPort(listen, 30s));

  auto stub =
      ::service::Corvane::NewStub(grpc::CreateChannel(listen, grpc::InsecureChannelCredentials()));
  auto req = request("tron", "usdt", 1, tronFrom_[3], "4242");
  TransferResponse resp;
  // Retries transport failures only, since any answer from the service ends the loop, a refusal
  // included. Each round makes a new ClientContext because gRPC does not allow one to be used for
  // two calls.
  for (int i = 0; i < 300; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    ctx.set_wait_for_ready(true);
    resp.Clear();
    grpc::Status st = stub->Transfer(&ctx, req, &resp);
    if (st.ok()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(resp.code(), "200") << resp.msg() << "\n" << (*child)->output();
  auto rowsNow = ledger();
  ASSERT_EQ(rowsNow.size(), 1u);
  EXPECT_EQ(*rowsNow[0][6], resp.txhash());
  EXPECT_NE((*child)->output().find("send transaction to chain"), std::string::npos);
  (*child)->stop();

  // No TRON node to choose: start-up ends with status 1 and the selection's error.
  tronA_->stop();
  auto failing = testsupport::ChildProcess::start(
      {binary, "run", "--listen", "127.0.0.1:" + std::to_string(testsupport::freePort()),
       "--config", config},
      dir_.path() + "/corvane-fail.log");
  ASSERT_TRUE(failing) << failing.error().message();
  // Waits up to 30 seconds, 600 times 50 ms, for the process to end by itself. The status below
  // then has to be its own exit and not the result of being stopped.
  for (int i = 0; i < 600 && (*failing)->running(); ++i) std::this_thread::sleep_for(50ms);
  const int status = (*failing)->stop();
  ASSERT_TRUE(WIFEXITED(status)) << (*failing)->output();
  EXPECT_EQ(WEXITSTATUS(status), 1) << (*failing)->output();
  EXPECT_NE((*failing)->output().find("ERROR: no active tron node\n\n"), std::string::npos)
      << (*failing)->output();
}

// With ethbatch: true the process sends a transfer's four estimation reads to the node as
// one array, which anvil (behind a recording relay that hands each element on) answers.
TEST_F(TransferE2e, EthBatchProcessSendsTheEstimationReadsAsOneArray) {
  // The process is configured with the relay's address, so every request body it sends to Ethereum
  // is recorded on its way to the real anvil and can be examined afterwards.
  testsupport::FakeEthNode relay(testsupport::FakeEthNode::Kind::Http,
                                 testsupport::relayTo(anvilUrl_));
  const std::string binary = testsupport::builtBinary("src/corvane");
  const std::string config = dir_.path() + "/corvane-batch.yaml";
  {
    std::ofstream out(config);
    out << "mysql:\n  user: '" << env_.user << "'\n  password: '" << env_.password << "'\n  host: '"
        << env_.host << "'\n  db: '" << db_ << "'\n"
        << "sealwrightaddr: '" << signerServer_->address() << "'\n"
        << "ethrpcaddrs:\n  - '" << relay.address() << "'\n"
        << "tronrpcaddrs:\n  - '" << tronA_->address() << "'\n"
        << "ethbatch: true\n";
  }
  const std::string listen = "127.0.0.1:" + std::to_string(testsupport::freePort());
  auto child = testsupport::ChildProcess::start(
      {binary, "run", "--listen", listen, "--config", config}, dir_.path() + "/corvane-batch.log");
  ASSERT_TRUE(child) << child.error().message();
  auto line = (*child)->waitForOutput("grpc server Listing on: " + listen, 30s);
  ASSERT_TRUE(line) << line.error().message();

  auto stub =
      ::service::Corvane::NewStub(grpc::CreateChannel(listen, grpc::InsecureChannelCredentials()));
  const std::string to = eth::checksumText(randomEthAddress("batch"));
  auto req = request("eth", "eth", 2, to, "1000000000000000777");
  TransferResponse resp;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  ctx.set_wait_for_ready(true);
  grpc::Status st = stub->Transfer(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(resp.code(), "200") << resp.msg() << "\n" << (*child)->output();
  auto receipt = testsupport::waitForReceipt(anvilUrl_, resp.txhash(), 30s);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ((*receipt)["status"], "0x1");
  EXPECT_EQ(ethBalance("eth", to), BigInt("1000000000000000777"));
  (*child)->stop();

  // The order counts: the methods collected from the array are compared with this list element by
  // element.
  const std::vector<std::string> four = {"eth_getBlockByNumber", "eth_maxPriorityFeePerGas",
                                         "eth_estimateGas", "eth_getTransactionCount"};
  int batches = 0;
  for (const auto& text : relay.requests()) {
    auto v = testsupport::FakeEthNode::Json::parse(text);
    if (v.is_array()) {
      ++batches;
      std::vector<std::string> methods;
      for (const auto& r : v) methods.push_back(r["method"].get<std::string>());
      EXPECT_EQ(methods, four);
    } else {
      // Requests outside an array are allowed in general. The priority fee read is the telltale,
      // because seeing it alone would mean that the estimation went out read by read.
      EXPECT_NE(v["method"], "eth_maxPriorityFeePerGas") << "a read went alone: " << text;
    }
  }
  EXPECT_EQ(batches, 1);
  // The batch has to be answered as a batch. A logged complaint about the node would mean that the
  // transfer had succeeded some other way.
  EXPECT_EQ((*child)->output().find("takes no JSON-RPC batch"), std::string::npos)
      << (*child)->output();
}

// ---- The command-line client ---------------------------------------------------------

TEST_F(TransferE2e, ClientPrintsTheAnswerAndExitsByItsCode) {
  startCorvane(signerServer_->address());
  struct Row {
    std::vector<std::string> args;
    int exitCode;
    const char* code;
  };
  const std::string client = testsupport::builtBinary("tools/corvane-client");
  // The second row differs in writing the network in capitals and leaving out the id. The service
  // answers 1008, and the client turns any such refusal into exit code 1 while still printing the
  // answer.
  const Row rows[] = {
      {{"--network", "tron", "--coin", "trx", "--from", tronFrom_[1], "--to", tronFrom_[2],
        "--amount", "1000", "--id", "cli-1"},
       0,
       "200"},
      {{"--network", "TRON", "--coin", "trx", "--from", tronFrom_[1], "--to", tronFrom_[2],
        "--amount", "1000"},
       1,
       "1008"},
  };
  int n = 0;
  for (const auto& r : rows) {
    std::vector<std::string> argv = {client, "transfer", "--addr", service_->address, "--json"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const std::string log = dir_.path() + "/client" + std::to_string(n++) + ".out";
    auto child = testsupport::ChildProcess::start(argv, log);
    ASSERT_TRUE(child) << child.error().message();
    int status = 0;
    for (int i = 0; i < 600 && (*child)->running(); ++i) std::this_thread::sleep_for(100ms);
    status = (*child)->stop();
    ASSERT_TRUE(WIFEXITED(status)) << (*child)->output();
    EXPECT_EQ(WEXITSTATUS(status), r.exitCode) << (*child)->output();
    auto json = nlohmann::json::parse((*child)->output(), nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << (*child)->output();
    EXPECT_EQ(json["code"], r.code);
    // The request is echoed even when it is refused, so a script can match the answer to what it
    // asked.
    EXPECT_EQ(json["req"]["from"], tronFrom_[1]);
    if (std::string(r.code) == "200") {
      EXPECT_EQ(json["txHash"].get<std::string>().size(), 66u);
    } else {
      EXPECT_EQ(json["txHash"], "");
    }
  }
  // The transfer's arguments are missing, so the client ends with 2. That keeps a usage mistake
  // apart from a refusal by the service, which exits with 1.
  auto usage = testsupport::ChildProcess::start({client, "transfer", "--addr", "x"},
                                                dir_.path() + "/usage.out");
  ASSERT_TRUE(usage);
  for (int i = 0; i < 100 && (*usage)->running(); ++i) std::this_thread::sleep_for(50ms);
  int st = (*usage)->stop();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
  // Of the three runs only the first sent anything.
  EXPECT_EQ(ledger().size(), 1u);
}

// ---- The transfer journal, recovery, the drain, the status call ----------------------

// Holds corvane_transaction locked from a connection of its own, so that a transfer's
// ledger insert waits: the transfer has reached its chain and has no row yet.
class LedgerLock {
 public:
  LedgerLock(const testsupport::MysqlEnv& env, const std::string& db) {
    auto admin = testsupport::MysqlAdmin::connect(env, db);
    EXPECT_TRUE(admin) << admin.error().message();
    if (!admin) return;
    // A table lock belongs to the session that took it, so this connection is kept open for as
    // long as the lock is needed. If connecting failed, admin_ stays empty and release() does
    // nothing.
    admin_ = std::move(*admin);
    auto locked = admin_->exec("LOCK TABLES corvane_transaction WRITE");
    EXPECT_TRUE(locked) << locked.error().message();
  }
  // Can be called early and then again by the destructor, since the second call finds no
  // connection. Tests use the early call to let waiting inserts through at a chosen moment.
  void release() {
    if (admin_) {
      EXPECT_TRUE(admin_->exec("UNLOCK TABLES"));
    }
    admin_.reset();
  }
  ~LedgerLock() { release(); }

 private:
  std::unique_ptr<testsupport::MysqlAdmin> admin_;
};

// Whether `pred` holds within `bound`, asking every 50 ms.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 30s) {
  return testsupport::eventually(pred, bound, 50ms);
}

// Adds the means to run the real binary, kill it at a chosen point and start it again over the
// same database, which an in-process service cannot show. Tests that need no crash still use
// startCorvane from the base fixture.
class JournalE2e : public TransferE2e {
 protected:
  // The corvane binary over this test's database, anvil (or `ethAddr`), the development
  // TRON node and `sealwrightAddr`; serving once this returns.
  std::unique_ptr<testsupport::ChildProcess> startProcess(const std::string& name, bool journalOn,
                                                          const std::string& sealwrightAddr,
                                                          const std::string& ethAddr = "") {
    // `name` also names the log file, so two processes in one test need different names to keep
    // their configuration and output apart.
    const std::string config = dir_.path() + "/" + name + ".yaml";
    {
      std::ofstream out(config);
      out << "mysql:\n  user: '" << env_.user << "'\n  password: '" << env_.password
          << "'\n  host: '" << env_.host << "'\n  db: '" << db_ << "'\n"
          << "sealwrightaddr: '" << sealwrightAddr << "'\n"
          << "ethrpcaddrs:\n  - '" << (ethAddr.empty() ? anvilUrl_ : ethAddr) << "'\n"
          << "tronrpcaddrs:\n  - '" << tronA_->address() << "'\n"
          << "drainseconds: 20\n";
      if (journalOn) out << "journal:\n  enabled: true\n  recoverevery: 1\n  recoverafter: 0\n";
    }
    // Overwritten at every start, so callProcess talks to the process started last. After a
    // restart the same helper reaches the new one on its new port.
    listen_ = "127.0.0.1:" + std::to_string(testsupport::freePort());
    auto child = testsupport::ChildProcess::start(
        {testsupport::builtBinary("src/corvane"), "run", "--listen", listen_, "--config", config},
        dir_.path() + "/" + name + ".log");
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return nullptr;
    auto line = (*child)->waitForOutput("grpc server Listing on: " + listen_, 60s);
    EXPECT_TRUE(line) << line.error().message();
    EXPECT_TRUE(testsupport::waitForPort(listen_, 30s));
    return std::move(*child);
  }

  // One Transfer to the process, waiting for it to serve.
  grpc::Status callProcess(const TransferRequest& req, TransferResponse& resp) {
    // Returns the transport status instead of asserting on it, because in the crash tests the
    // process is killed while this call is open and a failed call is then expected.
    auto stub = ::service::Corvane::NewStub(
        grpc::CreateChannel(listen_, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    ctx.set_wait_for_ready(true);
    return stub->Transfer(&ctx, req, &resp);
  }

  ::service::GetTransferResponse status(const std::string& addr, const std::string& id) {
    auto stub =
        ::service::Corvane::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    ::service::GetTransferRequest req;
    req.set_id(id);
    ::service::GetTransferResponse resp;
    grpc::Status st = stub->GetTransfer(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  // The journal's rows as "state tx_hash attempts", one per entry.
  std::vector<testsupport::SqlRow> journalRows() {
    // Columns by position: 0 the transfer's id, 1 the state, 2 the hash, 3 the rebroadcast count,
    // 4 whether the ledger row was written.
    return rows(
        "SELECT transfer_id, state, tx_hash, attempts, ledger_written FROM "
        "corvane_transfer_journal ORDER BY id");
  }

  // A Sealwright in front of the real signer that counts Sign calls.
  void startCountingSigner() {
    startFakeInFront();
    auto signer = signer_;
    auto signs = signs_;
    fake_.onSign([signer, signs](grpc::ServerContext*, const ::service::SignRequest& req,
                                 ::service::SignResponse* resp) {
      // Counted through a shared pointer copied into the handler, so the number covers every
      // process that used this signer, before and after a restart.
      ++*signs;
      *resp = signer->Sign(req);
      return grpc::Status::OK;
    });
  }

  // Starts the binary, sends `req` from a thread of its own and kills the process with
  // SIGKILL once `reached` holds: a crash at that point of the transfer, which leaves
  // the entry signed.
  void killWhen(const TransferRequest& req, const std::function<bool()>& reached,
                const std::string& sealwrightAddr, const std::string& ethAddr = "") {
    auto killed = startProcess("killed", true, sealwrightAddr, ethAddr);
    ASSERT_NE(killed, nullptr);
    // The call blocks until it is answered or the process dies, so it runs on its own thread while
    // this one watches for the moment to kill.
    std::thread call([&] {
      TransferResponse resp;
      (void)callProcess(req, resp);
    });
    // An expectation and not an assertion: on a timeout the process must still be killed and the
    // thread joined, because destroying a joinable thread ends the whole test program.
    EXPECT_TRUE(eventually(reached));
    ::kill(killed->pid(), SIGKILL);
    killed->stop();
    call.join();
    auto open = journalRows();
    ASSERT_EQ(open.size(), 1u);
    // "signed" means that the signed transaction was stored but its outcome was not. It is the
    // state that recovery at the next start has to resolve.
    EXPECT_EQ(*open[0][1], "signed");
  }

  // Starts the binary again and retries `req`. Start-up resolves the entry before the
  // first call is served, so the retry gets the transfer's answer. The hash, as the one
  // ledger row has it; empty on failure.
  std::string retryAfterRestart(const TransferRequest& req, const std::string& sealwrightAddr) {
    // Kept in a member so that the process runs on after this returns and the caller can read its
    // output or query it further.
    restarted_ = startProcess("restarted", true, sealwrightAddr);
    if (!restarted_) return "";
    TransferResponse resp;
    grpc::Status st = callProcess(req, resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.code(), "200") << resp.msg() << "\n" << restarted_->output();
    auto rowsNow = ledger();
    EXPECT_EQ(rowsNow.size(), 1u) << restarted_->output();
    // Returns before indexing the first row when there is none. The caller asserts that the hash
    // is not empty, so the test stops there.
    if (rowsNow.size() != 1u) return "";
    EXPECT_EQ(resp.txhash(), *rowsNow[0][6]);
    auto entry = journalRows();
    EXPECT_EQ(*entry[0][1], "succeeded");
    EXPECT_EQ(*entry[0][4], "1");  // ledger_written
    return *rowsNow[0][6];
  }

  std::string listen_;
  std::unique_ptr<testsupport::ChildProcess> restarted_;
  std::shared_ptr<std::atomic<int>> signs_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(JournalE2e, ARetriedIdGetsTheFirstAnswerAndTheChainSeesOneTransaction) {
  startCorvane(signerServer_->address(), {}, 60s, true);
  struct Case {
    const char* network;
    const char* coin;
    const char* amount;
  };
  for (const Case c : {Case{"eth", "eth", "1000000000000007"}, Case{"tron", "trx", "1700000"}}) {
    SCOPED_TRACE(c.network);
    const std::string network = c.network;
    const std::string to = network == "eth" ? eth::checksumText(randomEthAddress("retry"))
                                            : randomTronAddress("retry");
    TransferRequest req = request(network, c.coin, 6, to, c.amount);
    req.set_id("journal-retry-" + network);
    // Taken per round and compared as a difference, so the check does not depend on what earlier
    // rounds left on the node.
    const std::size_t appliedBefore = tronA_->chain().applied().size();

    TransferResponse first = transfer(req);
    ASSERT_EQ(first.code(), "200") << first.msg();
    TransferResponse again = transfer(req);
    EXPECT_EQ(again.code(), "200");
    EXPECT_EQ(again.msg(), first.msg());
    EXPECT_EQ(again.txhash(), first.txhash());
    // The same amount written otherwise is the same transfer.
    TransferRequest padded = req;
    // "0001700000" and "1700000" are the same number, so the journal must recognize the request
    // and return the first hash instead of refusing it as another transfer.
    padded.set_amount(std::string("000") + c.amount);
    EXPECT_EQ(transfer(padded).txhash(), first.txhash());
    // Another amount under the same id is refused, and nothing is sent.
    TransferRequest other = req;
    // Appends a digit, so 1700000 becomes 17000001. The number itself is different and the id must
    // be refused.
    other.set_amount(std::string(c.amount) + "1");
    TransferResponse refused = transfer(other);
    EXPECT_EQ(refused.code(), "1105");
    EXPECT_EQ(refused.msg(), "id already used for another transfer");
    EXPECT_EQ(refused.txhash(), "");

    if (network == "eth") {
      ASSERT_TRUE(testsupport::waitForReceipt(anvilUrl_, first.txhash(), 30s));
      // The recipient is new, so a balance of exactly one amount shows that the three accepted
      // calls made a single payment.
      EXPECT_EQ(ethBalance("eth", to), BigInt(c.amount));
    } else {
      EXPECT_EQ(tronA_->chain().applied().size(), appliedBefore + 1);
      EXPECT_EQ(tronBalance(*tronA_, "trx", to), BigInt(c.amount));
    }
    auto shown = status(service_->address, req.id());
    EXPECT_EQ(shown.code(), "200");
    EXPECT_EQ(shown.source(), "journal");
    EXPECT_EQ(shown.state(), "succeeded");
    EXPECT_EQ(shown.txhash(), first.txhash());
    EXPECT_EQ(shown.answercode(), "200");
    EXPECT_TRUE(shown.ledgerwritten());
  }
  EXPECT_EQ(ledger().size(), 2u);

  // An idempotent service needs a key.
  TransferRequest noId = request("eth", "eth", 6, ethFrom_[7], "1");
  noId.set_id("");
  EXPECT_EQ(transfer(noId).code(), "1104");
  EXPECT_EQ(ledger().size(), 2u);
}

TEST_F(JournalE2e, ConcurrentCallsWithOneIdSendOneTransaction) {
  startCorvane(signerServer_->address(), {}, 60s, true);
  const std::string to = eth::checksumText(randomEthAddress("concurrent"));
  TransferRequest req = request("eth", "eth", 6, to, "3000000000000001");
  req.set_id("journal-concurrent");
  constexpr int kCalls = 8;
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<TransferResponse> answers(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] { answers[i] = transfer(req); });
  }
  for (auto& t : calls) t.join();
  std::set<std::string> hashes;
  for (const auto& a : answers) {
    // Each call either got the transfer's answer or was told it is in progress.
    ASSERT_TRUE(a.code() == "200" || a.code() == "1106") << a.code() << " " << a.msg();
    if (a.code() == "200") hashes.insert(a.txhash());
  }
  // At least one call must have succeeded, and all that did must name the same transaction.
  ASSERT_EQ(hashes.size(), 1u);
  ASSERT_TRUE(testsupport::waitForReceipt(anvilUrl_, *hashes.begin(), 30s));
  EXPECT_EQ(ethBalance("eth", to), BigInt("3000000000000001"));
  // Once the transfer is finished, a caller who had been told 1106 gets the stored answer by
  // asking again.
  EXPECT_EQ(transfer(req).txhash(), *hashes.begin());
  EXPECT_EQ(ledger().size(), 1u);
}

TEST_F(JournalE2e, JournalOffARepeatedIdIsSentAgainAndTheStatusComesFromTheLedger) {
  startCorvane(signerServer_->address());
  const std::string to = eth::checksumText(randomEthAddress("off"));
  TransferRequest req = request("eth", "eth", 6, to, "1000");
  req.set_id("journal-off");
  TransferResponse first = transfer(req);
  TransferResponse second = transfer(req);
  ASSERT_EQ(first.code(), "200") << first.msg();
  ASSERT_EQ(second.code(), "200") << second.msg();
  // Without the journal the id has no effect. The second call builds a transaction of its own, and
  // the balance of 2000 below is two payments of 1000.
  EXPECT_NE(first.txhash(), second.txhash());
  ASSERT_TRUE(testsupport::waitForReceipt(anvilUrl_, second.txhash(), 30s));
  EXPECT_EQ(ethBalance("eth", to), BigInt(2000));
  // Without the journal an empty id is taken as before.
  TransferRequest noId = req;
  noId.set_id("");
  EXPECT_EQ(transfer(noId).code(), "200");
  EXPECT_EQ(ledger().size(), 3u);

  auto shown = status(service_->address, req.id());
  EXPECT_EQ(shown.code(), "200");
  EXPECT_EQ(shown.source(), "ledger");
  EXPECT_EQ(shown.state(), "recorded");
  // Two rows share this id by now, and the status shows the earlier one.
  EXPECT_EQ(shown.txhash(), first.txhash());
  auto missing = status(service_->address, "never-sent");
  EXPECT_EQ(missing.code(), "1107");
  EXPECT_NE(missing.msg().find("journal is off"), std::string::npos) << missing.msg();
}

class JournalKillE2e : public JournalE2e, public ::testing::WithParamInterface<const char*> {};

TEST_P(JournalKillE2e, AfterTheBroadcastBeforeTheLedgerRowIsResolvedAtStartUp) {
  const std::string network = GetParam();
  const bool eth = network == "eth";
  const std::string to =
      eth ? eth::checksumText(randomEthAddress("kill-ledger")) : randomTronAddress("kill-ledger");
  const std::string amount = eth ? "1000000000000003" : "1300000";
  TransferRequest req = request(network, eth ? "eth" : "trx", 7, to, amount);
  req.set_id("journal-kill-ledger-" + network);
  // Reads the recipient on whichever chain the parameter names. It serves first as the signal that
  // the broadcast has arrived, later as proof that it was not repeated.
  auto balance = [&] { return eth ? ethBalance("eth", to) : tronBalance(*tronA_, "trx", to); };
  {
    // On the chain, and its ledger insert waits on the lock.
    LedgerLock lock(env_, db_);
    // The lock is held until the process is dead, so the insert cannot slip in between the
    // broadcast and the kill. It is released at the end of this block, before the restart, because
    // recovery has to write the missing row.
    killWhen(
        req, [&] { return balance() == BigInt(amount); }, signerServer_->address());
  }
  // Read after the lock has gone, to confirm that the insert left waiting by the killed process
  // never took effect.
  ASSERT_TRUE(ledger().empty());

  const std::string hash = retryAfterRestart(req, signerServer_->address());
  ASSERT_FALSE(hash.empty());
  EXPECT_EQ(balance(), BigInt(amount));
  EXPECT_NE(restarted_->output().find("journal recovery"), std::string::npos)
      << restarted_->output();

  // corvane-client status shows the journal's view.
  auto client =
      testsupport::ChildProcess::start({testsupport::builtBinary("tools/corvane-client"), "status",
                                        "--addr", listen_, "--id", req.id(), "--json"},
                                       dir_.path() + "/status.out");
  ASSERT_TRUE(client) << client.error().message();
  for (int i = 0; i < 600 && (*client)->running(); ++i) std::this_thread::sleep_for(50ms);
  const int st = (*client)->stop();
  ASSERT_TRUE(WIFEXITED(st)) << (*client)->output();
  EXPECT_EQ(WEXITSTATUS(st), 0) << (*client)->output();
  auto json = nlohmann::json::parse((*client)->output(), nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << (*client)->output();
  EXPECT_EQ(json["state"], "succeeded");
  EXPECT_EQ(json["txHash"], hash);
  EXPECT_EQ(json["ledgerWritten"], true);
  // The transaction was already on the chain when recovery looked, so it only had to write the
  // ledger row and sent nothing again.
  EXPECT_EQ(json["rebroadcasts"], 0);
}

INSTANTIATE_TEST_SUITE_P(Chains, JournalKillE2e, ::testing::Values("eth", "tron"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

TEST_F(JournalE2e, KilledAfterTheWriteAheadBeforeTheBroadcastIsSentOnceAndNeverSignedAgain) {
  startCountingSigner();
  // A node in front of anvil that never answers a submission.
  std::atomic<bool> held{false};
  const std::string anvil = anvilUrl_;
  testsupport::FakeEthNode front(
      testsupport::FakeEthNode::Kind::Http,
      testsupport::relayTo(anvil, [&held](const testsupport::FakeEthNode::Json& req) {
        // Returning true makes the relay hold the request for good, false lets it through.
        // Everything up to the submission therefore works normally, and the transfer stops with
        // its transaction signed but not sent.
        if (req.value("method", "") != "eth_sendRawTransaction") return false;
        held = true;
        return true;
      }));
  const std::string to = eth::checksumText(randomEthAddress("kill-broadcast"));
  TransferRequest req = request("eth", "eth", 8, to, "1000000000000005");
  req.set_id("journal-kill-broadcast");
  // The request being held is the proof that the transfer got as far as its broadcast. killWhen
  // then finds the entry already "signed", so it was written before anything was sent.
  killWhen(
      req, [&] { return held.load(); }, fake_.address(), front.address());
  EXPECT_EQ(ethBalance("eth", to), BigInt(0));
  EXPECT_EQ(signs_->load(), 1);

  // Start-up rebroadcasts the stored bytes before the first call is served.
  const std::string hash = retryAfterRestart(req, fake_.address());
  // The restarted process was given no Ethereum address of its own and so talks to anvil directly.
  // The submission that the relay would have held now gets through.
  ASSERT_FALSE(hash.empty());
  ASSERT_TRUE(testsupport::waitForReceipt(anvilUrl_, hash, 30s));
  auto resolved = journalRows();
  EXPECT_EQ(*resolved[0][1], "succeeded");
  EXPECT_EQ(*resolved[0][2], hash);
  EXPECT_EQ(*resolved[0][3], "1");  // one rebroadcast
  EXPECT_EQ(ethBalance("eth", to), BigInt("1000000000000005"));
  // Recovery never asks for a signature.
  EXPECT_EQ(signs_->load(), 1);
}

TEST_F(JournalE2e, SigtermLetsTheTransfersInFlightFinishAndRefusesNewCalls) {
  for (bool journalOn : {false, true}) {
    SCOPED_TRACE(journalOn ? "journal on" : "journal off");
    const std::string tag = journalOn ? "on" : "off";
    // Held through a pointer so that it can be released in the middle of a round. It is taken
    // before the process starts, so that none of the inserts can finish before the signal is sent.
    auto lock = std::make_unique<LedgerLock>(env_, db_);
    auto child = startProcess("drain-" + tag, journalOn, signerServer_->address());
    ASSERT_NE(child, nullptr);
    constexpr int kCalls = 3;
    std::vector<std::string> recipients;
    std::vector<TransferResponse> answers(kCalls);
    std::vector<grpc::Status> statuses(kCalls);
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i) {
      recipients.push_back(eth::checksumText(randomEthAddress("drain")));
      // Senders 3, 4 and 5, one for each call, so the three transfers do not compete for a nonce
      // and all of them can be in flight together.
      TransferRequest req = request("eth", "eth", 3 + i, recipients.back(), "1000000000000009");
      req.set_id("drain-" + tag + "-" + std::to_string(i));
      calls.emplace_back(
          [this, req, &answers, &statuses, i] { statuses[i] = callProcess(req, answers[i]); });
    }
    // All three reached the chain and wait for their ledger rows.
    for (const auto& to : recipients) {
      EXPECT_TRUE(eventually([&] { return ethBalance("eth", to) == BigInt("1000000000000009"); }));
    }
    ::kill(child->pid(), SIGTERM);
    // The new call below must not be made earlier: until this line is logged the process may still
    // be accepting connections.
    ASSERT_TRUE(child->waitForOutput("shutting down: draining", 10s));
    // A new caller is refused at the transport: the listening socket is closed. (A
    // connection of its own: channels to one address otherwise share the open ones.)
    {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto stub = ::service::Corvane::NewStub(
          grpc::CreateCustomChannel(listen_, grpc::InsecureChannelCredentials(), args));
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 5s);
      TransferResponse resp;
      grpc::Status st = stub->Transfer(&ctx, request("eth", "eth", 6, ethFrom_[7], "1"), &resp);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
    }
    // Only now can the three calls finish. Releasing after the refusal has been checked shows that
    // the process was turning away new work while still waiting for the old.
    lock->release();
    for (auto& t : calls) t.join();
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(statuses[i].ok()) << statuses[i].error_message();
      EXPECT_EQ(answers[i].code(), "200") << answers[i].msg();
    }
    EXPECT_TRUE(eventually([&] { return !child->running(); }, 30s));
    const int st = child->stop();
    ASSERT_TRUE(WIFEXITED(st)) << child->output();
    EXPECT_EQ(WEXITSTATUS(st), 0) << child->output();
    EXPECT_NE(child->output().find("shutting down: the calls in flight finished"),
              std::string::npos)
        << child->output();
    // Both rounds write to the same database, so the rows are picked by the round's id prefix,
    // "drain-off-" or "drain-on-".
    auto recorded = rows("SELECT tx_hash FROM corvane_transaction WHERE tx_id LIKE 'drain-" + tag +
                         "-%' ORDER BY id");
    EXPECT_EQ(recorded.size(), static_cast<std::size_t>(kCalls));
  }
}

TEST_F(JournalE2e, ASecondSignalDuringTheDrainEndsTheProcessAtOnce) {
  // Held to the end of the test, so the call in flight cannot finish and the drain cannot end for
  // want of work. Only the second signal can bring the exit.
  LedgerLock lock(env_, db_);
  auto child = startProcess("second-signal", false, signerServer_->address());
  ASSERT_NE(child, nullptr);
  const std::string to = eth::checksumText(randomEthAddress("second-signal"));
  TransferRequest req = request("eth", "eth", 6, to, "1000000000000011");
  req.set_id("second-signal");
  std::thread call([&] {
    TransferResponse resp;
    (void)callProcess(req, resp);
  });
  // In flight: on the chain, its ledger insert waiting on the lock.
  EXPECT_TRUE(eventually([&] { return ethBalance("eth", to) == BigInt("1000000000000011"); }));
  ::kill(child->pid(), SIGINT);
  ASSERT_TRUE(child->waitForOutput("shutting down: draining", 10s));
  ::kill(child->pid(), SIGTERM);
  // The limit of 10 seconds is shorter than the 20 configured as drainseconds, so a process that
  // merely waited out its drain would fail here.
  EXPECT_TRUE(eventually([&] { return !child->running(); }, 10s));
  const int st = child->stop();
  call.join();
  ASSERT_TRUE(WIFEXITED(st)) << child->output();
  // 128 plus the signal number, 143 for SIGTERM. The process exits with this status itself and is
  // not killed by the signal, as WIFEXITED shows, and the number is that of the second signal, not
  // of the SIGINT that began the drain.
  EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM) << child->output();
  EXPECT_NE(child->output().find("shutting down at once"), std::string::npos) << child->output();
}

}  // namespace
}  // namespace corvane
