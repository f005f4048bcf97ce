// The development TRON node, driven over gRPC like a full node.

#include "devnode.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "chain/tron/address.h"
#include "chain/tron/builder.h"
#include "common/bigint.h"
#include "common/hash.h"
#include "common/hex.h"
#include "common/secp256k1.h"
#include "devnode_genesis.h"
#include "keys.h"
#include "support/stack.h"
#include "support/test_keys.h"
#include "tron/api.grpc.pb.h"

namespace corvane::tron::devnode {
namespace {

using protocol::Return;
using ::testing::HasSubstr;
using testsupport::keyOf;
// The result is 21 bytes: the 0x41 prefix, then the 20-byte account id. Code that needs the bare
// id drops the first byte, as transferData and the short20 case below do.
Bytes address21(const keys::PrivateKey& key) { return testsupport::tronAddress21(key); }

std::string str(const Bytes& b) { return toString(b); }
std::string textOf(const Bytes& a) { return addressText(a); }

// Only raw_data goes into the hash. Adding, replacing or re-encoding a signature therefore keeps
// the id, while a change to any raw field, such as the fee limit, gives a new id and makes earlier
// signatures useless.
Hash32 txidOf(const protocol::Transaction& tx) { return sha256(tx.raw_data().SerializeAsString()); }

// r ‖ s ‖ v over the txid itself; vBase 0 or 27.
std::string signature(const protocol::Transaction& tx, const keys::PrivateKey& key, int vBase = 0) {
  return testsupport::tronSignature(tx, key, vBase);
}

// Takes the transaction by value, so the caller's copy keeps its signatures. Fields of raw_data
// must be changed before this call, because the signature covers the txid as it is now.
protocol::Transaction signedTx(protocol::Transaction tx, const keys::PrivateKey& key,
                               int vBase = 0) {
  // Clearing first means that an already signed transaction can be passed in again and still ends
  // up with exactly one signature. The duplicate test depends on this when it signs the same
  // transaction a second time with vBase 27.
  tx.clear_signature();
  tx.add_signature(signature(tx, key, vBase));
  return tx;
}

// The 68-byte transfer(address,uint256) call data.
std::string transferData(const Bytes& to, const BigInt& amount) {
  // The selector takes 4 bytes, the address word 12 + 20 and the amount word 32, which makes 68.
  // The refusal cases change single bytes of this layout by offset, so its order and padding must
  // stay as they are.
  Bytes d{0xa9, 0x05, 0x9c, 0xbb};
  d.insert(d.end(), 12, 0);
  // The ABI address has 20 bytes, so the leading prefix byte of the 21-byte form is left out. A
  // 21-byte address of zeros therefore becomes the zero recipient.
  d.insert(d.end(), to.begin() + 1, to.end());
  auto word = toBigEndian(amount, 32);
  EXPECT_TRUE(word.has_value());
  d.insert(d.end(), word->begin(), word->end());
  return str(d);
}

// The same keys give the fixture its addresses and sign the transactions, so a transfer built from
// alice_ is valid only when signed with kAlice.
const keys::PrivateKey kAlice = keyOf(1);
const keys::PrivateKey kBob = keyOf(2);
const keys::PrivateKey kCarol = keyOf(3);

// Runs a node inside the test process. Requests go through the gRPC stub, as a client would send
// them, while the checks and the control of height and clock go straight to node_->chain(). Alice
// starts with 1000 TRX units and 500 USDT units, which the expected balances in the tests are
// worked out from.
class DevNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { startNode(std::chrono::milliseconds(0)); }

  // SetUp calls this with interval 0, under which the tests expect the height to stay where they
  // put it. A test that needs a running timer calls it again with its own interval and gets a
  // fresh node and stub.
  void startNode(std::chrono::milliseconds interval) {
    // Lets go of the previous node before another one is started, so that only one is alive at a
    // time when a test restarts it.
    node_.reset();
    NodeOptions o;
    o.blockInterval = interval;
    o.chain.startHeight = 1000;
    o.chain.genesis.trx[alice_] = 1000;
    // Bob is listed with 0 while Carol is not listed at all. The "no such account" case needs that
    // difference: a transfer from Carol must fail for want of an account, not for want of balance.
    o.chain.genesis.trx[bob_] = 0;
    o.chain.genesis.tokens[usdt_][alice_] = BigInt(500);
    // The callback records what was applied under mu_, and the test that reads the lines takes the
    // same lock, since requests are not served on the test's own thread.
    o.chain.onApplied = [this](const Applied& a) {
      std::lock_guard lock(mu_);
      appliedLines_.push_back(a.coin + " " + a.amount.str());
    };
    auto n = DevNode::start(std::move(o));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    node_ = std::move(*n);
    // The channel needs the address of the node that is now running, so this has to follow the
    // start and be repeated on every restart.
    stub_ = protocol::Wallet::NewStub(
        grpc::CreateChannel(node_->address(), grpc::InsecureChannelCredentials()));
  }

  // A gRPC ClientContext serves one call only, so each request gets a new one. The deadline counts
  // from its creation, and a node that hangs fails the test after 5 seconds instead of blocking
  // it.
  std::unique_ptr<grpc::ClientContext> ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    return c;
  }
  protocol::NodeInfo nodeInfo() {
    protocol::NodeInfo info;
    auto s = stub_->GetNodeInfo(ctx().get(), protocol::EmptyMessage(), &info);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return info;
  }
  // The gRPC status only tells whether the call got through. A refused transfer also arrives with
  // an OK status, so callers have to look at ext.result() before they use the transaction.
  protocol::TransactionExtention create(const Bytes& from, const Bytes& to, std::int64_t amount) {
    protocol::TransferContract c;
    c.set_owner_address(str(from));
    c.set_to_address(str(to));
    c.set_amount(amount);
    return create(c);
  }
  protocol::TransactionExtention create(const protocol::TransferContract& c) {
    protocol::TransactionExtention ext;
    auto s = stub_->CreateTransaction2(ctx().get(), c, &ext);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return ext;
  }
  protocol::TransactionExtention trigger(const protocol::TriggerSmartContract& c) {
    protocol::TransactionExtention ext;
    auto s = stub_->TriggerContract(ctx().get(), c, &ext);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return ext;
  }
  // The two addresses play different parts: the contract is the token being called, while the
  // recipient exists only inside the call data. No fee limit or call value is set here.
  protocol::TriggerSmartContract tokenCall(const Bytes& from, const Bytes& contract,
                                           const Bytes& to, const BigInt& amount) {
    protocol::TriggerSmartContract c;
    c.set_owner_address(str(from));
    c.set_contract_address(str(contract));
    c.set_data(transferData(to, amount));
    return c;
  }
  // As with building, a refusal is not a gRPC error. It comes back in the code and message of
  // Return, which is what the tests compare.
  Return broadcast(const protocol::Transaction& tx) {
    Return r;
    auto s = stub_->BroadcastTransaction(ctx().get(), tx, &r);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return r;
  }
  // Reads the chain directly, without gRPC. If there is no balance the check fails and -1 is
  // returned, a value no account should hold, so the test can go on and report its own comparison
  // too.
  std::int64_t trx(const Bytes& a) {
    auto b = node_->chain().trxBalance(textOf(a));
    EXPECT_TRUE(b.has_value());
    return b ? *b : -1;
  }
  BigInt usdt(const Bytes& a) {
    auto b = node_->chain().tokenBalance(chain::kTronUsdt, textOf(a));
    EXPECT_TRUE(b.has_value());
    return b ? *b : BigInt(-1);
  }

  // These are initialised when the fixture is constructed, which is before SetUp, so startNode can
  // use them as genesis keys.
  Bytes alice_ = address21(kAlice);
  Bytes bob_ = address21(kBob);
  Bytes carol_ = address21(kCarol);
  Bytes usdt_ = *decodeAddress(chain::kTronUsdt);
  Bytes usdc_ = *decodeAddress(chain::kTronUsdc);
  std::unique_ptr<DevNode> node_;
  std::unique_ptr<protocol::Wallet::Stub> stub_;
  std::mutex mu_;
  std::vector<std::string> appliedLines_;
};

// Returns the height from the node info text, -1 if the text has another shape, or -2 if the
// number and the id disagree. For height 12345, which is 0x3039, the id must start with
// 0000000000003039, the 16 hex digits of 8 bytes. Comparing the result with the expected height
// thus checks the format as well.
std::int64_t heightIn(const std::string& block) {
  std::smatch m;
  std::regex re("^Num:(\\d+),ID:([0-9a-f]{64})$");
  if (!std::regex_match(block, m, re)) return -1;
  auto id = m[2].str();
  // The id starts with the height as 8 big-endian bytes.
  if (std::stoll(id.substr(0, 16), nullptr, 16) != std::stoll(m[1].str())) return -2;
  return std::stoll(m[1].str());
}

TEST_F(DevNodeTest, NodeInfoTextAndSettableHeight) {
  auto info = nodeInfo();
  EXPECT_EQ(heightIn(info.block()), 1000) << info.block();
  node_->chain().setHeight(12345);
  info = nodeInfo();
  EXPECT_EQ(heightIn(info.block()), 12345) << info.block();
  EXPECT_THAT(info.block(), ::testing::StartsWith("Num:12345,ID:0000000000003039"));
  // Every height has its own id.
  EXPECT_NE(hexEncode(node_->chain().blockId(12345)), hexEncode(node_->chain().blockId(12346)));
}

// The first reading may already be above 1000 because the timer is running. The loop then polls
// every 10 ms and stops at the first higher value, so it is normally short, and only a height that
// stands still uses up all 1000 rounds.
TEST_F(DevNodeTest, HeightAdvancesOnTheTimer) {
  startNode(std::chrono::milliseconds(20));
  std::int64_t first = heightIn(nodeInfo().block());
  ASSERT_GE(first, 1000);
  std::int64_t later = first;
  for (int i = 0; i < 1000 && later <= first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = heightIn(nodeInfo().block());
  }
  EXPECT_GT(later, first);
}

TEST_F(DevNodeTest, CreateTransaction2BuildsLikeAFullNode) {
  // A height of more than two bytes shows that the reference keeps only the low two: 0x1234567
  // must give 4567. A height such as 1000 would fit into two bytes and prove nothing.
  node_->chain().setHeight(0x1234567);
  auto headTime = node_->chain().headBlockTimeMs();
  // These two readings bracket the build, so the timestamp is checked against a range and not an
  // exact value. The expiration, in contrast, is counted from the head block's time and can be
  // compared exactly.
  auto before = node_->chain().nowMs();
  auto ext = create(alice_, bob_, 700);
  auto after = node_->chain().nowMs();

  ASSERT_TRUE(ext.has_result());
  EXPECT_TRUE(ext.result().result());
  EXPECT_EQ(ext.result().code(), Return::SUCCESS);
  const auto& raw = ext.transaction().raw_data();
  auto id = node_->chain().blockId(0x1234567);
  EXPECT_EQ(hexEncode(raw.ref_block_bytes()), "4567");
  // Bytes 0 to 7 of the block id hold the height. The reference takes bytes 8 to 15, the first
  // ones after it.
  EXPECT_EQ(hexEncode(raw.ref_block_hash()), hexEncode(std::span(id).subspan(8, 8)));
  EXPECT_EQ(raw.expiration(), headTime + 60000);
  EXPECT_GE(raw.timestamp(), before);
  EXPECT_LE(raw.timestamp(), after);
  EXPECT_EQ(raw.fee_limit(), 0);
  // The node builds but does not sign; the client has to add the signature.
  EXPECT_EQ(ext.transaction().signature_size(), 0);
  ASSERT_EQ(raw.contract_size(), 1);
  const auto& c = raw.contract(0);
  EXPECT_EQ(c.type(), protocol::Transaction::Contract::TransferContract);
  EXPECT_EQ(c.parameter().type_url(), "type.googleapis.com/protocol.TransferContract");
  protocol::TransferContract inner;
  ASSERT_TRUE(inner.ParseFromString(c.parameter().value()));
  EXPECT_EQ(inner.owner_address(), str(alice_));
  EXPECT_EQ(inner.to_address(), str(bob_));
  EXPECT_EQ(inner.amount(), 700);
  EXPECT_EQ(hexEncode(ext.txid()), hexEncode(txidOf(ext.transaction())));
  // Building changes no balance.
  EXPECT_EQ(trx(alice_), 1000);
}

TEST_F(DevNodeTest, TriggerContractBuildsWithoutFeeLimit) {
  auto call = tokenCall(alice_, usdt_, bob_, 1);
  auto ext = trigger(call);
  ASSERT_TRUE(ext.result().result()) << ext.result().message();
  const auto& raw = ext.transaction().raw_data();
  // The fee limit is left at 0 for the client to fill in. Doing so changes raw_data, so the txid
  // returned here no longer fits afterwards.
  EXPECT_EQ(raw.fee_limit(), 0);
  EXPECT_EQ(raw.expiration(), node_->chain().headBlockTimeMs() + 60000);
  ASSERT_EQ(raw.contract_size(), 1);
  EXPECT_EQ(raw.contract(0).type(), protocol::Transaction::Contract::TriggerSmartContract);
  EXPECT_EQ(raw.contract(0).parameter().type_url(),
            "type.googleapis.com/protocol.TriggerSmartContract");
  // The request must come back byte for byte as the contract parameter, so the client can verify
  // that what it signs is what it asked for.
  EXPECT_EQ(raw.contract(0).parameter().value(), call.SerializeAsString());
  EXPECT_EQ(hexEncode(ext.txid()), hexEncode(txidOf(ext.transaction())));
}

TEST_F(DevNodeTest, CreateTransaction2Refusals) {
  // Dropping the first byte leaves the 20-byte id, while the next address keeps the right length
  // and has a wrong prefix. Length and prefix are thus tested apart.
  Bytes short20(alice_.begin() + 1, alice_.end());
  Bytes wrongPrefix = alice_;
  wrongPrefix[0] = 0x42;
  // Each case breaks one rule and is told apart by its message, since the code is the same for all
  // of them. The balance case asks for 1001, one more than Alice's 1000.
  struct Case {
    const char* name;
    Bytes from, to;
    std::int64_t amount;
    const char* message;
  } cases[] = {
      {"owner of 20 bytes", short20, bob_, 1, "Invalid ownerAddress"},
      {"owner without 0x41", wrongPrefix, bob_, 1, "Invalid ownerAddress"},
      {"empty owner", {}, bob_, 1, "Invalid ownerAddress"},
      {"bad recipient", alice_, wrongPrefix, 1, "Invalid toAddress"},
      {"amount 0", alice_, bob_, 0, "Amount must be greater than 0"},
      {"negative amount", alice_, bob_, -5, "Amount must be greater than 0"},
      {"to yourself", alice_, alice_, 1, "yourself"},
      {"no such account", carol_, bob_, 1, "no OwnerAccount"},
      {"balance short", alice_, bob_, 1001, "balance is not sufficient"},
  };
  for (const auto& c : cases) {
    auto ext = create(c.from, c.to, c.amount);
    ASSERT_TRUE(ext.has_result()) << c.name;
    EXPECT_FALSE(ext.result().result()) << c.name;
    EXPECT_EQ(ext.result().code(), Return::CONTRACT_VALIDATE_ERROR) << c.name;
    EXPECT_THAT(ext.result().message(), HasSubstr(c.message)) << c.name;
    // A refused build must carry neither a transaction nor an id, so there is nothing a client
    // could sign by mistake.
    EXPECT_FALSE(ext.has_transaction()) << c.name;
    EXPECT_TRUE(ext.txid().empty()) << c.name;
  }
}

TEST_F(DevNodeTest, TriggerContractRefusals) {
  auto good = tokenCall(alice_, usdt_, bob_, 1);
  // Copies the valid call and applies one change to the copy. The good call stays intact, so each
  // case differs from it in a single point.
  auto with = [&](auto change) {
    auto c = good;
    change(c);
    return c;
  };
  std::string dirtyWord = good.data();
  // Offset 5 lies in the 12 padding bytes of the address word, at offsets 4 to 15. The last 20
  // bytes still hold a proper recipient, so the refusal must come from checking the padding.
  dirtyWord[5] = 1;
  struct Case {
    const char* name;
    protocol::TriggerSmartContract call;
    const char* message;
  } cases[] = {
      {"unknown contract", tokenCall(alice_, carol_, bob_, 1), "No contract"},
      {"bad contract address",
       with([](auto& c) { c.set_contract_address(std::string(20, '\x01')); }),
       "Invalid contractAddress"},
      {"bad owner", with([](auto& c) { c.set_owner_address("\x41"); }), "Invalid ownerAddress"},
      {"amount 0", tokenCall(alice_, usdt_, bob_, 0), "greater than 0"},
      {"wrong selector", with([](auto& c) { (*c.mutable_data())[0] = 0x09; }), "a9059cbb"},
      {"67 bytes of data", with([](auto& c) { c.mutable_data()->pop_back(); }), "a9059cbb"},
      {"no data", with([](auto& c) { c.clear_data(); }), "a9059cbb"},
      {"dirty address word", with([&](auto& c) { c.set_data(dirtyWord); }), "recipient"},
      {"zero recipient", tokenCall(alice_, usdt_, Bytes(21, 0), 1), "zero address"},
      {"call value", with([](auto& c) { c.set_call_value(1); }), "not payable"},
  };
  for (const auto& c : cases) {
    auto ext = trigger(c.call);
    EXPECT_FALSE(ext.result().result()) << c.name;
    EXPECT_EQ(ext.result().code(), Return::CONTRACT_VALIDATE_ERROR) << c.name;
    EXPECT_THAT(ext.result().message(), HasSubstr(c.message)) << c.name;
    EXPECT_FALSE(ext.has_transaction()) << c.name;
  }
}

TEST_F(DevNodeTest, SignedTrxTransferIsAcceptedAndMovesBalances) {
  // v as the bare recovery id and as 27/28.
  for (int vBase : {0, 27}) {
    auto ext = create(alice_, bob_, 100);
    ASSERT_TRUE(ext.result().result());
    auto r = broadcast(signedTx(ext.transaction(), kAlice, vBase));
    EXPECT_TRUE(r.result()) << returnText(r);
    EXPECT_EQ(r.code(), Return::SUCCESS);
    EXPECT_TRUE(r.message().empty());
  }
  // Two transfers of 100 were applied, one for each form of v, so Alice goes from 1000 to 800 and
  // Bob from 0 to 200. No fee is taken.
  EXPECT_EQ(trx(alice_), 800);
  EXPECT_EQ(trx(bob_), 200);
  auto applied = node_->chain().applied();
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].coin, "trx");
  EXPECT_EQ(applied[0].from, alice_);
  EXPECT_EQ(applied[0].to, bob_);
  EXPECT_EQ(applied[0].amount, 100);
  std::lock_guard lock(mu_);
  EXPECT_THAT(appliedLines_, ::testing::ElementsAre("trx 100", "trx 100"));
}

TEST_F(DevNodeTest, SignatureRefusals) {
  // All cases share this one transaction, and so one txid, which means that the signature alone
  // decides the outcome.
  auto tx = create(alice_, bob_, 100).transaction();
  auto good = signedTx(tx, kAlice);
  // Attaches the given bytes as they are, without signing, so that wrong lengths, counts and
  // contents can be sent.
  auto withSig = [&](std::vector<std::string> sigs) {
    auto t = tx;
    for (auto& s : sigs) t.add_signature(s);
    return t;
  };
  std::string badV = good.signature(0);
  // r and s fill offsets 0 to 63, so offset 64 is v. The message must name the value that was
  // refused.
  badV[64] = 5;
  std::string flipped = good.signature(0);
  // Offset 10 lies inside r. The length and v stay valid, so the signature passes the checks of
  // form and has to fail when the signer is worked out.
  flipped[10] ^= 0x01;
  struct Case {
    const char* name;
    protocol::Transaction tx;
    const char* message;
  } cases[] = {
      {"signed by another key", signedTx(tx, kBob), "is signed by"},
      {"no signature", tx, "miss sig"},
      {"64 bytes", withSig({good.signature(0).substr(0, 64)}), "65"},
      {"two signatures", withSig({good.signature(0), good.signature(0)}), "count is 2"},
      {"bad recovery byte", withSig({badV}), "v = 5"},
      {"r changed", withSig({flipped}), "Validate signature error"},
  };
  for (const auto& c : cases) {
    auto r = broadcast(c.tx);
    EXPECT_FALSE(r.result()) << c.name;
    EXPECT_EQ(r.code(), Return::SIGERROR) << c.name << ": " << returnText(r);
    EXPECT_THAT(r.message(), HasSubstr(c.message)) << c.name;
  }
  // Unchanged balances show that none of the refused broadcasts was applied in part.
  EXPECT_EQ(trx(alice_), 1000);
  EXPECT_EQ(trx(bob_), 0);
  // Refusals do not burn the id: the correctly signed one still goes through.
  EXPECT_TRUE(broadcast(good).result());
}

TEST_F(DevNodeTest, DuplicateIsRefused) {
  auto tx = signedTx(create(alice_, bob_, 100).transaction(), kAlice);
  ASSERT_TRUE(broadcast(tx).result());
  auto r = broadcast(tx);
  EXPECT_FALSE(r.result());
  EXPECT_EQ(r.code(), Return::DUP_TRANSACTION_ERROR);
  EXPECT_FALSE(r.message().empty());
  // The same raw_data with a v of 27/28 is the same transaction.
  r = broadcast(signedTx(tx, kAlice, 27));
  EXPECT_EQ(r.code(), Return::DUP_TRANSACTION_ERROR);
  // 900, not 800 or 700: of the three broadcasts only the first moved money.
  EXPECT_EQ(trx(alice_), 900);
}

TEST_F(DevNodeTest, ExpiredIsRefused) {
  auto tx = signedTx(create(alice_, bob_, 100).transaction(), kAlice);
  // A built transaction expires 60000 ms after the head block's time, so moving the clock by 60001
  // ms puts it just past the end.
  node_->chain().advanceClock(std::chrono::milliseconds(60001));
  auto r = broadcast(tx);
  EXPECT_FALSE(r.result());
  EXPECT_EQ(r.code(), Return::TRANSACTION_EXPIRATION_ERROR);
  EXPECT_THAT(r.message(), HasSubstr("expired"));
  EXPECT_EQ(trx(alice_), 1000);

  // An expiration too far ahead is refused too.
  auto far = create(alice_, bob_, 100).transaction();
  // One minute beyond the limit leaves room for the time that passes until the broadcast. With a
  // margin of a millisecond or so, the value could slip back into the allowed range. The change is
  // made before signing, so the answer is about the expiration and not the signature.
  far.mutable_raw_data()->set_expiration(node_->chain().nowMs() + kMaxExpirationAheadMs + 60000);
  EXPECT_EQ(broadcast(signedTx(far, kAlice)).code(), Return::TRANSACTION_EXPIRATION_ERROR);
}

TEST_F(DevNodeTest, ReferenceBlockMustMatch) {
  auto tx = create(alice_, bob_, 100).transaction();
  (*tx.mutable_raw_data()->mutable_ref_block_hash())[0] ^= 0x01;
  // Signed after the hash was changed, so the signature is valid and the reference block is the
  // only thing wrong. Signing first would give SIGERROR instead of TAPOS_ERROR.
  auto r = broadcast(signedTx(tx, kAlice));
  EXPECT_EQ(r.code(), Return::TAPOS_ERROR) << returnText(r);

  // A reference a few blocks back is still good.
  auto older = create(alice_, bob_, 100).transaction();
  // The transaction refers to block 1000 and the head is now at 1010, so the node must look up the
  // id of the referenced height and not compare with the head alone.
  node_->chain().setHeight(1010);
  EXPECT_TRUE(broadcast(signedTx(older, kAlice)).result());
}

TEST_F(DevNodeTest, ShortBalanceAtBroadcast) {
  // Both build while the balance covers each; only the first can be applied.
  auto first = signedTx(create(alice_, bob_, 600).transaction(), kAlice);
  // Building reserves nothing: 500 is still covered by the 1000 that the chain shows. Once the
  // first transfer has taken 600, only 400 remain, so the balance has to be checked again at
  // broadcast.
  auto second = signedTx(create(alice_, bob_, 500).transaction(), kAlice);
  ASSERT_TRUE(broadcast(first).result());
  auto r = broadcast(second);
  EXPECT_FALSE(r.result());
  EXPECT_EQ(r.code(), Return::CONTRACT_VALIDATE_ERROR);
  EXPECT_THAT(r.message(), HasSubstr("balance is not sufficient"));
  EXPECT_EQ(trx(alice_), 400);
  EXPECT_EQ(trx(bob_), 600);
}

TEST_F(DevNodeTest, TokenTransferMovesTokenBalances) {
  auto ext = trigger(tokenCall(alice_, usdt_, bob_, 120));
  ASSERT_TRUE(ext.result().result()) << ext.result().message();
  auto r = broadcast(signedTx(ext.transaction(), kAlice));
  EXPECT_TRUE(r.result()) << returnText(r);
  // 120 of the 500 tokens move, which leaves 380. The next transfer asks for 381, the smallest
  // amount that must fail.
  EXPECT_EQ(usdt(alice_), 380);
  EXPECT_EQ(usdt(bob_), 120);
  auto usdc = node_->chain().tokenBalance(chain::kTronUsdc, textOf(bob_));
  ASSERT_TRUE(usdc.has_value());
  EXPECT_EQ(*usdc, 0);
  EXPECT_EQ(trx(alice_), 1000);  // no fees on the development node

  auto applied = node_->chain().applied();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].coin, "usdt");
  EXPECT_EQ(applied[0].to, bob_);
  EXPECT_EQ(applied[0].amount, 120);

  // More than the holder has: refused, nothing moves.
  auto big = trigger(tokenCall(alice_, usdt_, bob_, 381));
  // A token call is built even though the amount is too high; the token balance only counts at
  // broadcast. This differs from a TRX transfer, which is already refused when it is built.
  ASSERT_TRUE(big.result().result());
  r = broadcast(signedTx(big.transaction(), kAlice));
  EXPECT_EQ(r.code(), Return::CONTRACT_VALIDATE_ERROR);
  EXPECT_THAT(r.message(), HasSubstr("exceeds balance"));
  // A holder of nothing on the other token.
  auto none = trigger(tokenCall(alice_, usdc_, bob_, 1));
  r = broadcast(signedTx(none.transaction(), kAlice));
  EXPECT_EQ(r.code(), Return::CONTRACT_VALIDATE_ERROR);
  EXPECT_EQ(usdt(alice_), 380);
}

TEST_F(DevNodeTest, FeeLimitSetAfterBuildingWithRecomputedTxid) {
  auto ext = trigger(tokenCall(alice_, usdt_, bob_, 5));
  auto tx = ext.transaction();
  tx.mutable_raw_data()->set_fee_limit(kTokenFeeLimit);
  auto txid = txidOf(tx);
  EXPECT_NE(hexEncode(txid), hexEncode(ext.txid()));

  // Signed over the old id: the node hashes what it received, so the signature fails.
  auto stale = tx;
  // The signature comes from the transaction without the fee limit but is attached to the one with
  // it. The sender has to recompute the id after any change and sign that.
  stale.add_signature(signature(ext.transaction(), kAlice));
  EXPECT_EQ(broadcast(stale).code(), Return::SIGERROR);

  auto r = broadcast(signedTx(tx, kAlice));
  EXPECT_TRUE(r.result()) << returnText(r);
  auto applied = node_->chain().applied();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(hexEncode(applied[0].txid), hexEncode(txid));
  EXPECT_EQ(applied[0].feeLimit, kTokenFeeLimit);

  // Above a full node's cap.
  auto over = trigger(tokenCall(alice_, usdt_, bob_, 5)).transaction();
  // One above the cap is the nearest value that must be refused. It is signed after the change, so
  // the signature is not what fails.
  over.mutable_raw_data()->set_fee_limit(kMaxFeeLimit + 1);
  EXPECT_EQ(broadcast(signedTx(over, kAlice)).code(), Return::CONTRACT_VALIDATE_ERROR);
}

TEST_F(DevNodeTest, ConcurrentBroadcastsKeepTheBooks) {
  // More is asked than Alice holds (8 x (1 + ... + 20) = 1680 of 1000): whatever the
  // interleaving, every sun is somewhere and no balance goes negative.
  std::vector<Bytes> recipients;
  // Eight recipients of their own, with keys 0x40 to 0x47, so that no thread pays into an account
  // that another one uses. Alice's balance is the one they all compete for.
  for (std::uint8_t t = 0; t < 8; ++t) recipients.push_back(address21(keyOf(0x40 + t)));
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (const auto& to : recipients) {
    threads.emplace_back([&, to] {
      for (std::int64_t amount = 1; amount <= 20; ++amount) {
        auto ext = create(alice_, to, amount);
        if (!ext.result().result()) continue;
        // A build that succeeded does not promise the broadcast, since other threads may spend the
        // balance in between. Only accepted broadcasts are counted, for the comparison with the
        // chain's own list.
        if (broadcast(signedTx(ext.transaction(), kAlice)).result()) ++accepted;
      }
    });
  }
  // All threads must be done before the balances are added up. A transfer applied between two
  // readings could otherwise be counted twice or not at all.
  for (auto& t : threads) t.join();
  std::int64_t total = trx(alice_);
  EXPECT_GE(total, 0);
  for (const auto& to : recipients) total += trx(to);
  EXPECT_EQ(total, 1000);
  EXPECT_EQ(static_cast<int>(node_->chain().applied().size()), accepted.load());
  EXPECT_GT(accepted.load(), 0);
}

TEST_F(DevNodeTest, MalformedContractsAreRefused) {
  auto base = create(alice_, bob_, 100).transaction();
  auto with = [&](auto change) {
    auto t = base;
    change(*t.mutable_raw_data());
    // Signing comes after the change, so every case has a valid signature over its malformed data.
    // The expected code then shows that the contract itself was refused.
    return signedTx(t, kAlice);
  };
  struct Case {
    const char* name;
    protocol::Transaction tx;
  } cases[] = {
      {"no contract", with([](auto& raw) { raw.clear_contract(); })},
      {"two contracts", with([](auto& raw) { *raw.add_contract() = raw.contract(0); })},
      {"wrong type url", with([](auto& raw) {
         raw.mutable_contract(0)->mutable_parameter()->set_type_url("type.googleapis.com/x");
       })},
      {"undecodable parameter",
       with([](auto& raw) { raw.mutable_contract(0)->mutable_parameter()->set_value("\xff"); })},
      {"unsupported type", with([](auto& raw) {
         raw.mutable_contract(0)->set_type(protocol::Transaction::Contract::CreateSmartContract);
       })},
  };
  for (const auto& c : cases) {
    auto r = broadcast(c.tx);
    EXPECT_FALSE(r.result()) << c.name;
    EXPECT_EQ(r.code(), Return::CONTRACT_VALIDATE_ERROR) << c.name << ": " << returnText(r);
  }
  EXPECT_EQ(trx(alice_), 1000);
}

TEST(DevNodeGenesis, BalancesFile) {
  std::string alice = textOf(address21(kAlice));
  std::string usdt(chain::kTronUsdt);
  auto g = parseGenesisJson(
      R"({"trx": {")" + alice + R"(": "1000000000"}, "tokens": {")" + usdt + R"(": {")" + alice +
      R"(": "115792089237316195423570985008687907853269984665640564039457584007913129639935"}}})");
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->trx.at(address21(kAlice)), 1000000000);
  // The long number in the file is 2^256 - 1, the largest value of a uint256. Amounts are written
  // as strings, so it keeps all its digits.
  EXPECT_EQ(g->tokens.at(*decodeAddress(usdt)).at(address21(kAlice)), (BigInt(1) << 256) - 1);

  // The out-of-range amounts sit one above their limits: 9223372036854775808 is 2^63, too large
  // for a signed 64-bit TRX amount, and the token amount ending in 936 is 2^256.
  struct Case {
    std::string json;
    const char* message;
  } bad[] = {
      {"[]", "object"},
      {"{", "balances file"},
      {R"({"trks": {}})", "unknown key"},
      {R"({"trx": []})", "object"},
      {R"({"trx": {"Tnope": "1"}})", "trx account"},
      {R"({"trx": {")" + alice + R"(": "-1"}})", "invalid TRX amount"},
      {R"({"trx": {")" + alice + R"(": "9223372036854775808"}})", "out of range"},
      {R"({"trx": {")" + alice + R"(": "1e3"}})", "invalid TRX amount"},
      {R"({"trx": {")" + alice + R"(": true}})", "decimal string"},
      {R"({"tokens": {")" + usdt + R"(": {")" + alice +
           R"(": "115792089237316195423570985008687907853269984665640564039457584007913129639936"}}})",
       "out of range"},
      {R"({"tokens": {")" + usdt + R"(": "1"}})", "object"},
  };
  for (const auto& c : bad) {
    auto r = parseGenesisJson(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_THAT(r.error().message(), HasSubstr(c.message)) << c.json;
  }
}

TEST(DevNodeGenesis, Flags) {
  std::string alice = textOf(address21(kAlice));
  std::string usdc(chain::kTronUsdc);
  Genesis g;
  // The forms are ADDRESS=AMOUNT for TRX and TOKEN:ADDRESS=AMOUNT for tokens. The lists of bad
  // flags leave out or swap these parts, or use a bad address or amount.
  ASSERT_TRUE(addBalanceFlag(g, alice + "=42").has_value());
  ASSERT_TRUE(addTokenBalanceFlag(g, usdc + ":" + alice + "=7").has_value());
  EXPECT_EQ(g.trx.at(address21(kAlice)), 42);
  EXPECT_EQ(g.tokens.at(*decodeAddress(usdc)).at(address21(kAlice)), 7);
  for (const std::string& bad :
       std::vector<std::string>{alice, alice + "=", alice + "=x", "T123=1", "=1"}) {
    EXPECT_FALSE(addBalanceFlag(g, bad).has_value()) << bad;
  }
  for (const std::string& bad :
       std::vector<std::string>{alice + "=1", usdc + ":" + alice, usdc + ":" + alice + "=-1",
                                "nope:" + alice + "=1", usdc + "=" + alice + ":1"}) {
    EXPECT_FALSE(addTokenBalanceFlag(g, bad).has_value()) << bad;
  }
  // Bytes that are not text come back escaped, never raw.
  auto odd = addBalanceFlag(g, std::string("\xcf\"\n", 3));
  ASSERT_FALSE(odd.has_value());
  // The raw string is the exact text expected: byte 0xcf and the newline appear as hex escapes and
  // the quote with a backslash, so the error stays on one readable line.
  EXPECT_THAT(odd.error().message(), HasSubstr(R"("\xcf\"\x0a")"));
  auto t = parseTokenFlag("tst=" + usdc);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->symbol, "tst");
  EXPECT_FALSE(parseTokenFlag("=" + usdc).has_value());
  EXPECT_FALSE(parseTokenFlag("tst").has_value());
}

TEST(DevNodeChain, RefusesBalancesOfUnknownTokens) {
  ChainOptions o;
  // The outer key is a token contract, and Carol's address is well formed but not a token. The
  // chain must refuse to start and not drop the balance silently.
  o.genesis.tokens[address21(kCarol)][address21(kAlice)] = 1;
  auto c = Chain::create(std::move(o));
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().message(), HasSubstr("not a configured token"));
}

TEST(DevNodeServer, RefusesABusyPort) {
  auto first = DevNode::start(NodeOptions{});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  NodeOptions again;
  // Uses the address the first node reports, with its actual port. The first node stays alive to
  // the end of the test, so the port is still taken.
  again.listen = (*first)->address();
  auto second = DevNode::start(std::move(again));
  EXPECT_FALSE(second.has_value());
  NodeOptions bad;
  bad.listen = "no-port";
  EXPECT_FALSE(DevNode::start(std::move(bad)).has_value());
}

// --- the binary ---------------------------------------------------------------------

class DevNodeProcess : public ::testing::Test {
 protected:
  Result<std::unique_ptr<testsupport::ChildProcess>> run(std::vector<std::string> args,
                                                         const std::string& log) {
    // The binary's path goes in front as the program to start; callers pass only the flags. Each
    // run in a test gets its own log name, so the outputs stay apart.
    args.insert(args.begin(), testsupport::builtBinary("tools/corvane-tron-devnode"));
    return testsupport::ChildProcess::start(std::move(args), dir_.path() + "/" + log);
  }
  testsupport::TempDir dir_;
};

TEST_F(DevNodeProcess, ServesFromFlagsAndFileAndPrintsEachBroadcast) {
  ASSERT_TRUE(std::filesystem::exists(testsupport::builtBinary("tools/corvane-tron-devnode")))
      << "build the target corvane-tron-devnode first";
  Bytes alice = address21(kAlice), bob = address21(kBob);
  std::string usdt(chain::kTronUsdt);
  {
    // The block closes the stream, which writes the file out completely before the node is started
    // and reads it.
    std::ofstream f(dir_.path() + "/balances.json");
    f << R"({"trx": {")" << textOf(alice) << R"(": "5000"}})";
  }
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The node prints
  // the port it got, and the test takes the address from that line.
  auto p = run(
      {"--listen", "127.0.0.1:0", "--block-interval-ms", "0", "--start-height", "77", "--balances",
       dir_.path() + "/balances.json", "--token-balance", usdt + ":" + textOf(alice) + "=900"},
      "node.log");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  auto line = (*p)->waitForOutput("listening on ", std::chrono::seconds(30));
  ASSERT_TRUE(line.has_value()) << line.error().message();
  ASSERT_THAT(*line, ::testing::StartsWith("listening on 127.0.0.1:"));
  auto stub = protocol::Wallet::NewStub(grpc::CreateChannel(
      line->substr(std::string("listening on ").size()), grpc::InsecureChannelCredentials()));
  // Makes one call with its own context and deadline. The stub method is passed as a member
  // pointer, so the one lambda serves all the requests here.
  auto call = [&](auto method, const auto& request, auto* reply) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    auto s = ((*stub).*method)(&ctx, request, reply);
    EXPECT_TRUE(s.ok()) << s.error_message();
  };

  protocol::NodeInfo info;
  call(&protocol::Wallet::Stub::GetNodeInfo, protocol::EmptyMessage(), &info);
  EXPECT_EQ(heightIn(info.block()), 77) << info.block();

  protocol::TransferContract transfer;
  transfer.set_owner_address(str(alice));
  transfer.set_to_address(str(bob));
  transfer.set_amount(4000);
  protocol::TransactionExtention ext;
  call(&protocol::Wallet::Stub::CreateTransaction2, transfer, &ext);
  ASSERT_TRUE(ext.result().result()) << ext.result().message();
  Return r;
  call(&protocol::Wallet::Stub::BroadcastTransaction, signedTx(ext.transaction(), kAlice, 27), &r);
  EXPECT_TRUE(r.result()) << returnText(r);
  // The line goes to the log separately from the gRPC reply and may appear a little later, so the
  // test waits for it. The txid in the text picks out this transfer.
  auto applied = (*p)->waitForOutput("applied " + hexEncode(ext.txid()), std::chrono::seconds(30));
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_EQ(*applied, "applied " + hexEncode(ext.txid()) + " " + textOf(alice) + " -> " +
                          textOf(bob) + " 4000 trx");

  // The token balance from the flag is there: 901 is one too many.
  protocol::TriggerSmartContract token;
  token.set_owner_address(str(alice));
  token.set_contract_address(str(*decodeAddress(usdt)));
  token.set_data(transferData(bob, 901));
  call(&protocol::Wallet::Stub::TriggerContract, token, &ext);
  ASSERT_TRUE(ext.result().result()) << ext.result().message();
  call(&protocol::Wallet::Stub::BroadcastTransaction, signedTx(ext.transaction(), kAlice), &r);
  EXPECT_EQ(r.code(), Return::CONTRACT_VALIDATE_ERROR);
  // ext was filled again by the token call, so this is the id of the refused token transfer and
  // not of the TRX one above.
  auto refused = (*p)->waitForOutput("refused " + hexEncode(ext.txid()), std::chrono::seconds(30));
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_THAT(*refused, HasSubstr("CONTRACT_VALIDATE_ERROR: usdt transfer amount exceeds balance"));

  // A second node cannot take the same port.
  auto again = run({"--listen", line->substr(std::string("listening on ").size())}, "again.log");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The output is read only after the process has ended, so the error line is complete by then.
  int status = (*again)->waitExit(std::chrono::seconds(30));
  EXPECT_THAT((*again)->output(), HasSubstr("ERROR: "));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

  status = (*p)->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With --print-balances the node tells what it holds: each starting balance once it
// serves, then sender and recipient after every applied transfer. Without the flag its
// output stays as it was.
TEST_F(DevNodeProcess, PrintsBalancesOnlyWhenAsked) {
  Bytes alice = address21(kAlice), bob = address21(kBob);
  std::string usdt(chain::kTronUsdt);
  for (bool print : {true, false}) {
    SCOPED_TRACE(print ? "--print-balances" : "no flag");
    std::vector<std::string> args = {"--listen",
                                     "127.0.0.1:0",
                                     "--block-interval-ms",
                                     "0",
                                     "--balance",
                                     textOf(alice) + "=5000",
                                     "--token-balance",
                                     usdt + ":" + textOf(alice) + "=900"};
    if (print) args.push_back("--print-balances");
    auto p = run(args, print ? "print.log" : "quiet.log");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    auto line = (*p)->waitForOutput("listening on ", std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value()) << line.error().message();
    auto stub = protocol::Wallet::NewStub(grpc::CreateChannel(
        line->substr(std::string("listening on ").size()), grpc::InsecureChannelCredentials()));
    protocol::TransferContract transfer;
    transfer.set_owner_address(str(alice));
    transfer.set_to_address(str(bob));
    transfer.set_amount(4000);
    protocol::TransactionExtention ext;
    {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      ASSERT_TRUE(stub->CreateTransaction2(&ctx, transfer, &ext).ok());
    }
    ASSERT_TRUE(ext.result().result()) << ext.result().message();
    Return r;
    {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      ASSERT_TRUE(stub->BroadcastTransaction(&ctx, signedTx(ext.transaction(), kAlice), &r).ok());
    }
    ASSERT_TRUE(r.result()) << returnText(r);
    auto applied =
        (*p)->waitForOutput("applied " + hexEncode(ext.txid()), std::chrono::seconds(30));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    // The expected text at the start: Alice's TRX balance, then her token balance, directly below
    // the listening line.
    std::string before =
        "balance " + textOf(alice) + " 5000 trx\n" + "balance " + textOf(alice) + " 900 usdt\n";
    // After the transfer of 4000 from 5000, the sender's line shows 1000 and the recipient's 4000,
    // in that order and right after the applied line.
    std::string after = *applied + "\nbalance " + textOf(alice) + " 1000 trx\n" + "balance " +
                        textOf(bob) + " 4000 trx\n";
    if (print) {
      // Bob has no starting balance, so his line can only come from the transfer, and it is the
      // last of that group. Once it is there, all the text compared below has been written.
      auto last = (*p)->waitForOutput("balance " + textOf(bob), std::chrono::seconds(30));
      ASSERT_TRUE(last.has_value()) << last.error().message();
      EXPECT_THAT((*p)->output(), HasSubstr(*line + "\n" + before));
      EXPECT_THAT((*p)->output(), HasSubstr(after));
    } else {
      EXPECT_THAT((*p)->output(), ::testing::Not(HasSubstr("balance ")));
    }
    int status = (*p)->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(DevNodeProcess, RefusesBadStartingState) {
  std::string alice = textOf(address21(kAlice));
  // The token case uses Alice's address as the contract: it parses well and fails only because no
  // such token is configured. The last case has no port at all.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--listen", "127.0.0.1:0", "--balance", alice + "=-1"}, "invalid TRX amount"},
      {{"--listen", "127.0.0.1:0", "--balance", "Tnope=1"}, "--balance: account"},
      {{"--listen", "127.0.0.1:0", "--token-balance", alice + ":" + alice + "=1"},
       "not a configured token"},
      {{"--listen", "127.0.0.1:0", "--balances", dir_.path() + "/missing.json"},
       "cannot read the balances file"},
      {{"--listen", "nowhere"}, "want HOST:PORT"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto p = run(c.args, "bad" + std::to_string(i++) + ".log");
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // The whole error line is there once the node has exited, which it must do itself.
    int status = (*p)->waitExit(std::chrono::seconds(30));
    EXPECT_THAT((*p)->output(), HasSubstr("ERROR: ")) << c.message;
    EXPECT_THAT((*p)->output(), HasSubstr(c.message));
    // The node must end by itself with status 1. WIFEXITED rules out an end by a signal, such as a
    // crash, which would also stop the process.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.message << ": " << status;
  }
}

}  // namespace
}  // namespace corvane::tron::devnode
