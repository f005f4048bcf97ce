// The Ethereum chain building for a configured chain id and token contracts: every
// transaction carries the chain id, a token call goes to the configured contract, and
// the signed-transaction check refuses one signed for another chain.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "chain/asset.h"
#include "chain/eth/chain.h"
#include "chain/eth/exchange.h"
#include "fake_eth_client.h"
#include "support/test_keys.h"

namespace corvane::eth {
namespace {

constexpr std::uint64_t kTestnet = 11155111;  // 0xaa36a7
// Any valid addresses will do: none of these is claimed to be a token anywhere.
constexpr const char* kUsdt = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
constexpr const char* kUsdc = "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC";
constexpr const char* kTo = "0x90F79bf6EB2c4f870365E785982E1f101E93b906";

struct Built {
  std::unique_ptr<chain::Tx> tx;
  EthTx eth;
};

class ChainIdBuild : public ::testing::Test {
 protected:
  ChainIdBuild()
      : client_(std::make_shared<testing::FakeEthClient>()),
        key_(testsupport::keyOf(7)),
        from_{Bytes{}, checksumText(testsupport::ethAddressOf(key_))},
        to_{Bytes{}, kTo},
        assets_(chain::TokenContracts{kUsdt, kUsdc, std::string(chain::kTronUsdt),
                                      std::string(chain::kTronUsdc)}) {
    auto a = testsupport::ethAddressOf(key_);
    from_.bytes.assign(a.begin(), a.end());
  }

  std::shared_ptr<chain::Chain> chain(std::optional<BigInt> chainId) {
    auto c = client_;
    if (!chainId) return makeEthChain([c] { return c; });
    return makeEthChain([c] { return c; }, std::move(*chainId));
  }

  Built build(chain::Chain& ch, chain::Coin coin) {
    auto tx = ch.build(*assets_.find(chain::Network::Eth, coin), from_, to_, 1000);
    EXPECT_TRUE(tx) << tx.error().message();
    if (!tx) return {};
    auto text = ch.exchangeText(**tx);
    EXPECT_TRUE(text);
    auto read = unmarshalJEthTx(*text);
    EXPECT_TRUE(read);
    return {std::move(*tx), *read};
  }

  std::shared_ptr<testing::FakeEthClient> client_;
  keys::PrivateKey key_;
  chain::Account from_, to_;
  chain::AssetTable assets_;
};

TEST_F(ChainIdBuild, EveryCoinCarriesTheChainIdAndTheConfiguredContract) {
  auto chainPtr = chain(BigInt(kTestnet));
  chain::Chain& ch = *chainPtr;
  struct {
    chain::Coin coin;
    const char* to;
  } const cases[] = {
      {chain::Coin::Eth, kTo}, {chain::Coin::Usdt, kUsdt}, {chain::Coin::Usdc, kUsdc}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(chain::coinName(c.coin)));
    Built b = build(ch, c.coin);
    EXPECT_EQ(b.eth.chainId, kTestnet);
    ASSERT_TRUE(b.eth.to.has_value());
    EXPECT_EQ(checksumText(*b.eth.to), c.to);
    // The exchange text is the hex of the JSON that Sealwright signs.
    auto text = ch.exchangeText(*b.tx);
    ASSERT_TRUE(text);
    auto json = hexDecode(*text);
    ASSERT_TRUE(json);
    const std::string jsonText(json->begin(), json->end());
    EXPECT_NE(jsonText.find("\"chainId\":\"0xaa36a7\""), std::string::npos) << jsonText;
  }
  // Building never asks the node which chain it is on: that is the selection's step.
  for (const auto& m : client_->methods()) EXPECT_NE(m, "eth_chainId");
}

TEST_F(ChainIdBuild, TheDefaultIsChainOne) {
  auto ch = chain(std::nullopt);
  Built b = build(*ch, chain::Coin::Eth);
  EXPECT_EQ(b.eth.chainId, 1);
}

TEST_F(ChainIdBuild, ASignatureForAnotherChainIsRefused) {
  auto chainPtr = chain(BigInt(kTestnet));
  chain::Chain& ch = *chainPtr;
  Built b = build(ch, chain::Coin::Usdt);
  {
    EthTx good = testsupport::signEthTx(b.eth, key_);
    auto signedTx = ch.readSigned(*marshalJEthTx(good));
    ASSERT_TRUE(signedTx);
    EXPECT_TRUE(ch.checkSigned(*b.tx, **signedTx, from_));
  }
  EthTx other = b.eth;
  other.chainId = 1;
  EthTx signedOther = testsupport::signEthTx(other, key_);
  auto signedTx = ch.readSigned(*marshalJEthTx(signedOther));
  ASSERT_TRUE(signedTx);
  auto st = ch.checkSigned(*b.tx, **signedTx, from_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "signed transaction differs from the one sent for signing: chainId");
}

}  // namespace
}  // namespace corvane::eth
