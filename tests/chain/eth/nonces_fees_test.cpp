// The replacement fee rule, the refusals that resynchronize nonces, and how the Ethereum
// chain uses a managed nonce from build to submission.

#include <gtest/gtest.h>

#include "chain/asset.h"
#include "chain/eth/chain.h"
#include "chain/eth/exchange.h"
#include "chain/eth/fees.h"
#include "chain/eth/nonces.h"
#include "fake_eth_client.h"
#include "support/test_keys.h"

namespace corvane::eth {
namespace {

using testing::gwei;

struct BumpCase {
  const char* name;
  BumpInputs in;
  std::optional<Fees> want;
};

class BumpRule : public ::testing::TestWithParam<BumpCase> {};

TEST_P(BumpRule, RaisesBothFeesAndCoversTheBaseFee) {
  const BumpCase& c = GetParam();
  auto got = bumpedFees(c.in);
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (!got) return;
  EXPECT_EQ(got->tip, c.want->tip);
  EXPECT_EQ(got->feeCap, c.want->feeCap);
  // Whatever the inputs: each fee at least 10 % above the one replaced.
  EXPECT_GE(got->tip * 100, c.in.current.tip * 110);
  EXPECT_GE(got->feeCap * 100, c.in.current.feeCap * 110);
  EXPECT_GE(got->feeCap, got->tip + c.in.baseFee);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BumpRule,
    ::testing::Values(
        // The base fee is low: +10 % on each fee is what decides.
        BumpCase{"TenPercentEach",
                 {{gwei(2), gwei(22)}, gwei(1), gwei(1), 0},
                 Fees{BigInt("2200000000"), BigInt("24200000000")}},
        // The node suggests a larger tip than +10 %.
        BumpCase{"SuggestedTipWins",
                 {{gwei(2), gwei(100)}, gwei(1), gwei(5), 0},
                 Fees{gwei(5), gwei(110)}},
        // The base fee rose past the old cap: the cap follows it (tip + 2 x base fee).
        BumpCase{"BaseFeeRose",
                 {{gwei(2), gwei(22)}, gwei(50), gwei(1), 0},
                 Fees{BigInt("2200000000"), BigInt("102200000000")}},
        // A fee of 0 or 1 wei still rises.
        BumpCase{"TinyFeesRise", {{0, 1}, 0, 0, 0}, Fees{1, 2}},
        // Rounded up, never down: 15 wei + 10 % is 17.
        BumpCase{"RoundsUp", {{15, 15}, 0, 0, 0}, Fees{17, 17}},
        // At the ceiling exactly is allowed; one wei above is not.
        BumpCase{"AtTheCeiling",
                 {{gwei(2), gwei(20)}, 0, 0, gwei(22)},
                 Fees{BigInt("2200000000"), gwei(22)}},
        BumpCase{"AboveTheCeiling", {{gwei(2), gwei(20)}, 0, 0, gwei(22) - 1}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NonceMismatch, TheRefusalsThatShowTheNodesViewDiffers) {
  struct Case {
    const char* text;
    bool mismatch;
  } const cases[] = {
      {"nonce too low", true},
      {"Nonce too low: next nonce 5, tx nonce 3", true},
      {"already known", true},
      {"ALREADY KNOWN", true},
      {"replacement transaction underpriced", true},
      {"insufficient funds for gas * price + value", false},
      {"max fee per gas less than block base fee", false},
      {"nonce too high", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(showsNonceMismatch(c.text), c.mismatch) << c.text;
}

// A NonceSource that hands out fixed nonces and records what became of each.
struct Recorded {
  std::vector<std::uint64_t> taken;
  std::vector<std::pair<std::uint64_t, std::string>> used;
  std::vector<std::uint64_t> resynced;
  std::vector<std::uint64_t> released;
};

class FakeLease final : public NonceLease {
 public:
  FakeLease(Recorded* r, std::uint64_t n) : r_(r), n_(n) {}
  ~FakeLease() override {
    if (!done_) r_->released.push_back(n_);
  }
  std::uint64_t nonce() const override { return n_; }
  void used(const std::string& hash) override {
    done_ = true;
    r_->used.emplace_back(n_, hash);
  }
  void resync(const std::string&) override {
    done_ = true;
    r_->resynced.push_back(n_);
  }

 private:
  Recorded* r_;
  std::uint64_t n_;
  bool done_ = false;
};

class FakeNonces final : public NonceSource {
 public:
  explicit FakeNonces(Recorded* r) : r_(r) {}
  Result<std::unique_ptr<NonceLease>> take(const Context&, EthClient&, const Address&) override {
    r_->taken.push_back(next_);
    return std::unique_ptr<NonceLease>(std::make_unique<FakeLease>(r_, next_++));
  }
  std::uint64_t next_ = 40;

 private:
  Recorded* r_;
};

class ManagedChain : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<testing::FakeEthClient>();
    chain_ = makeEthChain([this] { return client_; }, 1, std::make_shared<FakeNonces>(&rec_),
                          [this](const Submitted& s) { watched_.push_back(s); });
    key_ = testsupport::keyOf(7);
    from_ = chain::Account{Bytes(), checksumText(testsupport::ethAddressOf(key_))};
    auto a = testsupport::ethAddressOf(key_);
    from_.bytes.assign(a.begin(), a.end());
    to_ = chain::Account{
        Bytes(20, 0x11),
        checksumText(Address{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                             0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11})};
  }

  // Build, sign as Sealwright would, read back and check, then submit: the pipeline's
  // steps. Returns the submission's outcome; the drafts end with the call.
  Status transfer(std::uint64_t* nonceOut = nullptr) {
    auto built = chain_->build(*chain::findAsset(chain::Network::Eth, chain::Coin::Eth), from_, to_,
                               BigInt(5));
    if (!built) return built.error();
    auto text = chain_->exchangeText(**built);
    if (!text) return text.error();
    auto unsignedTx = unmarshalJEthTx(*text);
    if (!unsignedTx) return unsignedTx.error();
    if (nonceOut) *nonceOut = unsignedTx->nonce;
    auto signedText = marshalJEthTx(testsupport::signEthTx(*unsignedTx, key_));
    if (!signedText) return signedText.error();
    auto signedTx = chain_->readSigned(*signedText);
    if (!signedTx) return signedTx.error();
    if (auto ok = chain_->checkSigned(**built, **signedTx, from_); !ok) return ok;
    return chain_->submit(Context::background(), **signedTx);
  }

  Recorded rec_;
  std::vector<Submitted> watched_;
  std::shared_ptr<testing::FakeEthClient> client_;
  std::shared_ptr<chain::Chain> chain_;
  keys::PrivateKey key_;
  chain::Account from_, to_;
};

TEST_F(ManagedChain, TheLeasesNonceIsBuiltAndMarkedUsedOnAcceptance) {
  std::uint64_t nonce = 0;
  ASSERT_TRUE(transfer(&nonce));
  EXPECT_EQ(nonce, 40u);
  // The node's pending count was not asked by the builder: the source decides.
  for (const auto& m : client_->methods()) EXPECT_NE(m, "eth_getTransactionCount");
  ASSERT_EQ(rec_.used.size(), 1u);
  EXPECT_EQ(rec_.used[0].first, 40u);
  ASSERT_EQ(watched_.size(), 1u);
  EXPECT_EQ(watched_[0].txHash, rec_.used[0].second);
  EXPECT_EQ(watched_[0].tx.nonce, 40u);
  EXPECT_EQ(watched_[0].sender, from_.text);
  EXPECT_TRUE(rec_.released.empty());
}

TEST_F(ManagedChain, ARefusalGivesTheNonceBackAndAMismatchResyncs) {
  struct Case {
    const char* refusal;
    bool resync;
  } const cases[] = {{"insufficient funds for gas * price + value", false},
                     {"nonce too low", true},
                     {"replacement transaction underpriced", true}};
  for (const auto& c : cases) {
    rec_ = Recorded{};
    client_->sendResult = fail(c.refusal);
    EXPECT_FALSE(transfer()) << c.refusal;
    EXPECT_TRUE(rec_.used.empty()) << c.refusal;
    EXPECT_EQ(rec_.resynced.size(), c.resync ? 1u : 0u) << c.refusal;
    EXPECT_EQ(rec_.released.size(), c.resync ? 0u : 1u) << c.refusal;
  }
  EXPECT_TRUE(watched_.empty());
}

TEST_F(ManagedChain, AnAnswerLostOrANodeThatHasItKeepsTheNonce) {
  // The submission failed without a refusal that says why: the node is asked whether it
  // has the transaction, and only a plain "no" gives the nonce back.
  struct Case {
    const char* name;
    Result<bool> known;
    bool kept;
  } const cases[] = {{"the node has it", true, true},
                     {"the question fails too", fail("connection refused"), true},
                     {"the node does not have it", false, false}};
  for (const auto& c : cases) {
    rec_ = Recorded{};
    client_->sendResult = fail("connection reset by peer");
    client_->known = c.known;
    EXPECT_FALSE(transfer()) << c.name;
    EXPECT_EQ(rec_.used.size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(rec_.released.size(), c.kept ? 0u : 1u) << c.name;
    // A kept nonce's transaction is followed: the tracker finds it mined or dropped.
    EXPECT_EQ(watched_.size(), c.kept ? 1u : 0u) << c.name;
    watched_.clear();
  }
}

TEST_F(ManagedChain, AFailureBeforeSubmissionGivesTheNonceBack) {
  auto built = chain_->build(*chain::findAsset(chain::Network::Eth, chain::Coin::Eth), from_, to_,
                             BigInt(5));
  ASSERT_TRUE(built);
  EXPECT_TRUE(rec_.released.empty());
  built->reset();  // signing failed, the call was cancelled: the draft goes
  EXPECT_EQ(rec_.released, std::vector<std::uint64_t>{40});
}

TEST(UnmanagedChain, TakesThePendingNonceFromTheNode) {
  auto client = std::make_shared<testing::FakeEthClient>();
  auto chain = makeEthChain([client] { return client; });
  auto a = testsupport::ethAddressOf(testsupport::keyOf(7));
  chain::Account from{Bytes(a.begin(), a.end()), checksumText(a)};
  auto built =
      chain->build(*chain::findAsset(chain::Network::Eth, chain::Coin::Eth), from, from, BigInt(1));
  ASSERT_TRUE(built);
  auto text = chain->exchangeText(**built);
  ASSERT_TRUE(text);
  EXPECT_EQ(unmarshalJEthTx(*text)->nonce, 7u);
}

}  // namespace
}  // namespace corvane::eth
