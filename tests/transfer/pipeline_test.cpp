// The transfer pipeline over in-memory peers: a node source with fake Ethereum and TRON
// clients (the real builders run against them), a Sealwright that signs for real with
// a known key (or misbehaves on purpose), and a ledger that records or refuses rows.

#include "transfer/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chain/eth/address.h"
#include "chain/eth/builder.h"
#include "chain/eth/chain.h"
#include "chain/eth/exchange.h"
#include "chain/tron/address.h"
#include "chain/tron/builder.h"
#include "chain/tron/chain.h"
#include "common/hash.h"
#include "common/secp256k1.h"
#include "journal/codes.h"
#include "keys.h"
#include "log/log.h"
#include "support/memory_journal.h"
#include "support/recording_metrics.h"
#include "transfer/metered.h"

namespace corvane::transfer {
namespace {

using ::service::TransferRequest;
using ::service::TransferResponse;

// Expects text that decodes to at least 32 bytes: the decode result is dereferenced unchecked and
// exactly 32 bytes are copied. It runs while the constants below are being initialized, before a
// test could report a bad string.
keys::PrivateKey keyFromHex(std::string_view hex) {
  auto bytes = hexDecode(hex);
  keys::PrivateKey k{};
  std::memcpy(k.data(), bytes->data(), 32);
  return k;
}

// The development mnemonic's first Ethereum key and another one.
const keys::PrivateKey kKey =
    keyFromHex("ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80");
const keys::PrivateKey kOtherKey =
    keyFromHex("59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d");

// Derives the address from the public key, so the sender texts below cannot drift from the key the
// fake signer uses.
eth::Address ethAddressOf(const keys::PrivateKey& k) {
  return secp::addressOf(*keys::publicKeyOf(k));
}

// A TRON address is the same 20-byte account hash as on Ethereum with one prefix byte in front, 21
// bytes in all, before it is turned into text. One private key can therefore sign for both chains
// here.
std::string tronAddressOf(const keys::PrivateKey& k) {
  Bytes a21{tron::kAddressPrefix};
  auto a20 = ethAddressOf(k);
  a21.insert(a21.end(), a20.begin(), a20.end());
  return tron::addressText(a21);
}

// Constants in one source file are initialized in the order they are written, so this one and
// kTronFrom must stay below kKey. Moved above it, they would be derived from a key that is not
// filled in yet.
const std::string kEthFrom = eth::checksumText(ethAddressOf(kKey));
const std::string kEthTo = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
// A second valid address, different from kEthTo, so that Misbehave::OtherRecipient yields a
// well-formed transaction that pays the wrong account.
const std::string kEthOtherTo = "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC";
const std::string kTronFrom = tronAddressOf(kKey);
const std::string kTronTo = "TJRabPrwbZy45sbavfcjinPJC18kjpRTv8";

// ---- Ethereum node -------------------------------------------------------------------

class FakeEth : public eth::EthClient {
 public:
  // Guards sent, which sendRawTransaction, transactionKnown and sentCount touch; the call counter
  // is atomic and needs no lock.
  std::mutex mu;
  std::vector<Bytes> sent;
  // Counts the requests made while building and submitting. transactionKnown does not add to it,
  // so a lookup after a failed submission leaves the totals that tests compare unchanged.
  std::atomic<int> calls{0};
  // Each optional error is a switch: unset means the call works, set means it fails with exactly
  // this text, which tests then look for in the answer.
  std::optional<std::string> estimateError;
  std::optional<std::string> sendError;
  bool acceptDespiteError = false;  // the node takes it, but the answer is an error
  // Makes the lookup itself fail, which differs from an answer of "not known": the pipeline then
  // cannot tell whether the transaction went out.
  std::optional<std::string> knownError;

  Result<std::uint64_t> blockNumber(const Context&) override {
    ++calls;
    return std::uint64_t{10};
  }
  Result<BigInt> chainId(const Context&) override { return fail("unused"); }
  Result<eth::Header> latestHeader(const Context&) override {
    ++calls;
    return eth::Header{BigInt(10'000'000'000ULL)};
  }
  Result<BigInt> maxPriorityFeePerGas(const Context&) override {
    ++calls;
    return BigInt(1'000'000'000ULL);
  }
  Result<std::uint64_t> estimateGas(const Context&, const eth::CallMsg& msg) override {
    ++calls;
    if (estimateError) return fail(*estimateError);
    // A call without data is a plain ether transfer and costs 21000 gas; a token transfer carries
    // call data and gets the larger figure.
    return std::uint64_t{msg.data.empty() ? 21000u : 52000u};
  }
  Result<std::uint64_t> pendingNonce(const Context&, const eth::Address&) override {
    ++calls;
    // The nonce test hands out 5 through its lookup, so a journaled 5 cannot have come from this
    // 7.
    return std::uint64_t{7};
  }
  Status sendRawTransaction(const Context&, const Bytes& signedBinary) override {
    ++calls;
    // The error is tested twice, before and after the bytes are stored. With sendError alone
    // nothing is recorded; with acceptDespiteError too, the bytes land in sent and the caller
    // still sees a failure, as when a node takes a transaction but its reply is an error.
    if (sendError && !acceptDespiteError) return fail(*sendError);
    std::lock_guard lock(mu);
    sent.push_back(signedBinary);
    if (sendError) return fail(*sendError);
    return {};
  }
  // Recomputes the hash of every stored transaction and compares it as 0x-prefixed hex text, so a
  // match needs exactly the same signed bytes. Not found is a successful false; knownError is a
  // failed call.
  Result<bool> transactionKnown(const Context&, const std::string& txHash) override {
    if (knownError) return fail(*knownError);
    std::lock_guard lock(mu);
    for (const auto& b : sent) {
      if ("0x" + hexEncode(keccak256(b)) == txHash) return true;
    }
    return false;
  }
  void close() override {}
  std::size_t sentCount() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

// ---- TRON node -----------------------------------------------------------------------

class FakeTron : public tron::TronClient {
 public:
  std::mutex mu;
  std::vector<protocol::Transaction> broadcast;
  std::atomic<int> calls{0};
  std::optional<std::string> buildError;
  std::optional<std::string> broadcastError;
  std::optional<std::string> lookupError;
  // Serves two purposes: it is the reply to a broadcast, and its result flag decides whether
  // getTransactionById admits to having the transaction.
  protocol::Return answer;

  // A protobuf bool starts out false, which would make the default node refuse every broadcast.
  FakeTron() { answer.set_result(true); }

  // Wraps a contract the way a node answers a build request. The block reference and times are
  // fixed, so equal requests give equal raw data and equal ids; the expiration lies 60,000 ms
  // after the timestamp.
  static protocol::TransactionExtention extend(protocol::Transaction::Contract contract) {
    protocol::TransactionExtention ext;
    auto* raw = ext.mutable_transaction()->mutable_raw_data();
    raw->set_ref_block_bytes(std::string("\x01\x02", 2));
    raw->set_ref_block_hash(std::string("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11", 8));
    raw->set_expiration(1'700'000'060'000);
    raw->set_timestamp(1'700'000'000'000);
    *raw->add_contract() = std::move(contract);
    // The id is the SHA-256 of the serialized raw data, so it has to be computed after the last
    // raw field is set. A field changed later would leave the id describing another transaction.
    auto id = sha256(raw->SerializeAsString());
    ext.set_txid(toString(id));
    ext.mutable_result()->set_result(true);
    return ext;
  }

  Result<protocol::NodeInfo> getNodeInfo() override { return fail("unused"); }
  Result<protocol::TransactionExtention> createTransaction2(
      const protocol::TransferContract& c) override {
    // Counted before the error check, so a build that fails still shows that the node was asked,
    // which is what the built flag of a failure case expects.
    ++calls;
    if (buildError) return fail(*buildError);
    protocol::Transaction::Contract contract;
    contract.set_type(protocol::Transaction::Contract::TransferContract);
    contract.mutable_parameter()->set_type_url("type.googleapis.com/protocol.TransferContract");
    // The caller's message is embedded unchanged, so whatever the real builder checks in the
    // node's reply agrees with what it asked for.
    contract.mutable_parameter()->set_value(c.SerializeAsString());
    return extend(std::move(contract));
  }
  Result<protocol::TransactionExtention> triggerContract(
      const protocol::TriggerSmartContract& c) override {
    ++calls;
    if (buildError) return fail(*buildError);
    protocol::Transaction::Contract contract;
    contract.set_type(protocol::Transaction::Contract::TriggerSmartContract);
    contract.mutable_parameter()->set_type_url("type.googleapis.com/protocol.TriggerSmartContract");
    contract.mutable_parameter()->set_value(c.SerializeAsString());
    return extend(std::move(contract));
  }
  Result<protocol::Return> broadcastTransaction(const protocol::Transaction& tx) override {
    ++calls;
    if (broadcastError) return fail(*broadcastError);
    std::lock_guard lock(mu);
    // Stores the transaction whatever the answer says, so broadcastCount counts attempts that
    // reached the node, refused ones included. A call that fails through broadcastError returns
    // earlier and is not counted.
    broadcast.push_back(tx);
    return answer;
  }
  // Looks a transaction up by the SHA-256 of its raw data, leaving the signature out. Like
  // transactionKnown, it does not add to the call counter.
  Result<protocol::Transaction> getTransactionById(const Bytes& txid) override {
    if (lookupError) return fail(*lookupError);
    std::lock_guard lock(mu);
    // A broadcast answered with result false is one the node did not take.
    for (const auto& tx : broadcast) {
      auto id = sha256(tx.raw_data().SerializeAsString());
      // The flag is read at lookup time, not at broadcast time: a test that sets the result to
      // false later also hides transactions broadcast before that.
      if (answer.result() && Bytes(id.begin(), id.end()) == txid) return tx;
    }
    // An unknown id is answered with an empty message and not with an error; lookupError stands
    // for the failed call.
    return protocol::Transaction();
  }
  void close() override {}
  std::size_t broadcastCount() {
    std::lock_guard lock(mu);
    return broadcast.size();
  }
};

// Hands out `first` at the first read of a chain's client and `second` afterwards, so a
// test sees which client each step used.
class FakeNodes {
 public:
  std::shared_ptr<FakeEth> eth = std::make_shared<FakeEth>();
  std::shared_ptr<FakeTron> tron = std::make_shared<FakeTron>();
  // Left null, the later clients change nothing and every read yields the first client. Set, they
  // take over from the second read on.
  std::shared_ptr<FakeEth> ethLater;
  std::shared_ptr<FakeTron> tronLater;
  // Mutable because the getters are const, as reading the current client is not meant to look like
  // a change to the node set.
  mutable std::atomic<int> ethReads{0};
  mutable std::atomic<int> tronReads{0};

  std::shared_ptr<eth::EthClient> currentEthClient() const {
    // The post-increment yields the old count: the first read sees 0 and gets eth, the second sees
    // 1 and gets ethLater if there is one. An extra client read added to the pipeline before
    // submission would shift which step gets which client.
    if (ethReads++ > 0 && ethLater) return ethLater;
    return eth;
  }
  std::shared_ptr<tron::TronClient> currentTronClient() const {
    if (tronReads++ > 0 && tronLater) return tronLater;
    return tron;
  }
};

// ---- Sealwright ----------------------------------------------------------------------

enum class Misbehave {
  // The ways a signer can go wrong. NotHex is handled in Sign itself, the Tron values in signTron
  // and the others in signEth. A value meant for the other chain falls through to an honest
  // signature, so a case must pair it with the right network.
  None,
  NotHex,
  OtherRecipient,
  OtherAmount,
  OtherKey,
  OtherData,
  OtherGas,
  Unsigned,
  TronOtherRaw,
  TronOtherExpiration
};

// Joins r, s and the recovery id into the 65-byte form used for a TRON signature. The recovery id
// goes in as it is, with no offset added.
Bytes signatureBytes(const secp::Signature& sig) {
  Bytes out(sig.r.begin(), sig.r.end());
  out.insert(out.end(), sig.s.begin(), sig.s.end());
  out.push_back(static_cast<std::uint8_t>(sig.recid));
  return out;
}

// Decodes the unsigned text, applies the misbehaviour and only then signs. The signature is thus
// valid for the altered transaction, so a check that merely recovers the sender would pass it;
// catching it takes a comparison with what was built.
Result<std::string> signEth(const std::string& text, Misbehave m) {
  auto tx = eth::unmarshalJEthTx(text);
  if (!tx) return tx.error();
  switch (m) {
    case Misbehave::OtherRecipient: tx->to = *eth::parseAddress(kEthOtherTo); break;
    // One unit more than asked: a request for 1000 is signed as 1001, the smallest difference the
    // check has to notice.
    case Misbehave::OtherAmount: tx->value += 1; break;
    case Misbehave::OtherData:
      // Flips the lowest bit of the last data byte, keeping the length the same. A plain ether
      // transfer has no data, so the guard avoids calling back() on an empty vector and the
      // transaction stays unaltered; the case using this therefore sends a token.
      if (!tx->data.empty()) tx->data.back() ^= 1;
      break;
    case Misbehave::OtherGas: tx->gas += 1; break;
    default: break;
  }
  // Skipping this block leaves v, r and s as they arrived, which gives well-formed text without a
  // signature from either key.
  if (m != Misbehave::Unsigned) {
    // The other key makes a sound signature over the right transaction, but the sender recovered
    // from it is a different account.
    auto sig = keys::sign(eth::signingHash(*tx), m == Misbehave::OtherKey ? kOtherKey : kKey);
    if (!sig) return sig.error();
    // v takes the bare recovery id, without the offset of 27 that legacy Ethereum signatures add.
    tx->v = sig->recid;
    tx->r = fromBigEndian(sig->r);
    tx->s = fromBigEndian(sig->s);
  }
  return eth::marshalJEthTx(*tx);
}

// The TRON counterpart of signEth: change the raw data first, then sign its SHA-256. Since the id
// is that same hash, both alterations also give the transaction another id.
Result<std::string> signTron(const std::string& text, Misbehave m) {
  auto tx = tron::unmarshalJTronTx(text);
  if (!tx) return tx.error();
  auto* raw = tx->mutable_raw_data();
  // A single millisecond later is enough to change the raw bytes, though the payment itself stays
  // the same.
  if (m == Misbehave::TronOtherExpiration) raw->set_expiration(raw->expiration() + 1);
  if (m == Misbehave::TronOtherRaw) {
    auto* param = raw->mutable_contract(0)->mutable_parameter();
    std::string v = param->value();
    // Flips one bit in the serialized contract. In a TransferContract the amount comes last as a
    // varint: 1000 is E8 07, which turns into E8 06, or 872. The value must not be empty, which
    // holds for the contracts FakeTron builds.
    v.back() ^= 1;
    param->set_value(v);
  }
  auto sig = keys::sign(sha256(raw->SerializeAsString()), kKey);
  if (!sig) return sig.error();
  // Appends to the signature list and does not replace it, so the success test's count of one also
  // shows that the text came in without any.
  tx->add_signature(toString(signatureBytes(*sig)));
  return tron::marshalJTronTx(*tx);
}

class FakeSealwright : public SealwrightClient {
 public:
  // Two kinds of failure are kept apart: an RPC error means no reply came, while indexCode and
  // indexMsg are a reply that may be a refusal. The pipeline reports the first as 1103 and passes
  // the second through.
  std::optional<std::string> indexRpcError;
  std::string indexCode = "200";
  std::string indexMsg = "ok";
  std::optional<std::string> signRpcError;
  std::string signCode = "200";
  std::string signMsg = "signed";
  Misbehave misbehave = Misbehave::None;
  std::atomic<int> indexCalls{0};
  std::atomic<int> signCalls{0};
  // Guards the two request lists; the counters beside them are atomic.
  std::mutex mu;
  std::vector<::service::GetIndexRequest> indexRequests;
  std::vector<::service::SignRequest> signRequests;

  Result<::service::KeyResponse> GetIndex(const Context&,
                                          const ::service::GetIndexRequest& req) override {
    // Counting and recording come before any failure, so a test can see that the call was made
    // even when it was refused.
    ++indexCalls;
    {
      std::lock_guard lock(mu);
      indexRequests.push_back(req);
    }
    if (indexRpcError) return fail(*indexRpcError);
    ::service::KeyResponse resp;
    resp.set_code(indexCode);
    resp.set_msg(indexMsg);
    // The index is filled in even when the code is a refusal, so the pipeline has to judge by the
    // code and not by the presence of an index.
    resp.set_index(3);
    return resp;
  }
  Result<::service::SignResponse> Sign(const Context&, const ::service::SignRequest& req) override {
    ++signCalls;
    {
      std::lock_guard lock(mu);
      signRequests.push_back(req);
    }
    if (signRpcError) return fail(*signRpcError);
    ::service::SignResponse resp;
    resp.set_code(signCode);
    resp.set_msg(signMsg);
    // A refusal carries no signed text; the code is compared exactly, the way the failure cases
    // expect the pipeline to treat it.
    if (signCode != "200") return resp;
    if (misbehave == Misbehave::NotHex) {
      resp.set_signedtx("not hex at all");
      return resp;
    }
    auto signedTx =
        req.network() == "eth" ? signEth(req.tx(), misbehave) : signTron(req.tx(), misbehave);
    // Reached when the transaction text cannot be decoded or signed, which is not one of the
    // planned misbehaviours. The prefix makes such a failure easy to recognize in a test's output.
    if (!signedTx) return fail("test signer: " + signedTx.error().message());
    resp.set_signedtx(*signedTx);
    return resp;
  }
};

// ---- Ledger --------------------------------------------------------------------------

class FakeLedger : public ledger::Ledger {
 public:
  std::mutex mu;
  std::vector<ledger::TransferRecord> rows;
  std::optional<std::string> error;

  // Refuses without touching the rows when error is set. Otherwise it numbers the row from 1 and
  // writes the number into the caller's record before copying it, so both hold the same ID.
  Status insert(ledger::TransferRecord& record) override {
    std::lock_guard lock(mu);
    if (error) return fail(*error);
    record.ID = rows.size() + 1;
    rows.push_back(record);
    return {};
  }
};

// ---- Fixture -------------------------------------------------------------------------

// The two chains over the fake node source, read at every step as the node set is.
std::vector<std::shared_ptr<chain::Chain>> chainsOf(const std::shared_ptr<FakeNodes>& nodes) {
  // Ethereum comes first and TRON second; the Meter test indexes the vector by that order. The
  // lambdas hold the node source by shared pointer, so the chains keep it alive.
  return {eth::makeEthChain([nodes] { return nodes->currentEthClient(); }),
          tron::makeTronChain([nodes] { return nodes->currentTronClient(); })};
}

// One pipeline without a journal, with its fake peers kept reachable so a test can arrange faults
// before sending and inspect traces afterwards.
struct Stack {
  std::shared_ptr<FakeNodes> nodes = std::make_shared<FakeNodes>();
  std::shared_ptr<FakeSealwright> sealwright = std::make_shared<FakeSealwright>();
  std::shared_ptr<FakeLedger> ledger = std::make_shared<FakeLedger>();
  // Has to remain the last member: members are initialized in the order they are declared, and
  // this one reads the three above.
  Pipeline pipeline{chainsOf(nodes), sealwright, ledger};

  // The requests here are already in their normalized form; the checks only type them.
  TransferResponse send(const TransferRequest& req) {
    // The check works on a copy, so the caller's request stays as written and can be compared with
    // the echoed one.
    TransferRequest typed = req;
    auto checked = checkRequest(typed);
    // A request that fails the check is answered straight away and does not enter the pipeline.
    if (!checked) return toResponse(typed, checked.error());
    return toResponse(checked->request, pipeline.transfer(Context::background(), *checked));
  }
  // Adds up the later clients too, so a transaction is found whichever client it went through. On
  // the TRON side this includes broadcasts the node answered with a refusal.
  std::size_t submitted() const {
    return nodes->eth->sentCount() + nodes->tron->broadcastCount() +
           (nodes->ethLater ? nodes->ethLater->sentCount() : 0) +
           (nodes->tronLater ? nodes->tronLater->broadcastCount() : 0);
  }
};

// The same peers with the journal on, over a store in memory.
struct Journaled {
  Stack s;
  std::shared_ptr<testsupport::MemoryStore> store = std::make_shared<testsupport::MemoryStore>();
  std::shared_ptr<journal::Gate> gate = std::make_shared<journal::Gate>(store);
  // A second pipeline over the same peers as the one inside s, differing by the gate. Tests go
  // through this struct's send; calling s.send would bypass the journal.
  Pipeline pipeline{chainsOf(s.nodes), s.sealwright, s.ledger, chain::AssetTable(), gate};

  TransferResponse send(const TransferRequest& req) {
    TransferRequest typed = req;
    auto checked = checkRequest(typed);
    if (!checked) return toResponse(typed, checked.error());
    return toResponse(checked->request, pipeline.transfer(Context::background(), *checked));
  }
  journal::Entry entry(const std::string& id) {
    // Two things can be missing: the lookup may fail, or it may succeed and find nothing. Either
    // marks the test as failed, and an empty entry is returned so that the test can go on without
    // dereferencing nothing.
    auto e = store->findById(id);
    EXPECT_TRUE(e && *e) << "no journal entry for " << id;
    return e && *e ? **e : journal::Entry{};
  }
  // Every call a peer was asked, so a test can tell that nothing more happened.
  int peerCalls() const {
    // Lookups of a transaction by hash and ledger inserts are not part of the sum. Tests use it by
    // taking the number before a retry and comparing it afterwards.
    return s.sealwright->indexCalls.load() + s.sealwright->signCalls.load() +
           s.nodes->eth->calls.load() + s.nodes->tron->calls.load();
  }
};

// The default amount has a sign and leading zeros on purpose: it means 1000, and tests can tell
// where the written form is kept and where the number is used. Any network but "eth" gets the TRON
// addresses.
TransferRequest request(const std::string& network, const std::string& coin,
                        const std::string& amount = "+001000") {
  TransferRequest req;
  // The id contains characters outside ASCII, so its way through the answer, ledger, log and
  // journal is tried with multi-byte text.
  req.set_id("order-42 ünïcode");
  req.set_network(network);
  req.set_coin(coin);
  req.set_from(network == "eth" ? kEthFrom : kTronFrom);
  req.set_to(network == "eth" ? kEthTo : kTronTo);
  req.set_amount(amount);
  return req;
}

void expectEchoed(const TransferResponse& resp, const TransferRequest& req) {
  // Comparing serialized bytes covers every field at once, including any added to the message
  // later.
  EXPECT_EQ(resp.req().SerializeAsString(), req.SerializeAsString());
}

// ---- Success -------------------------------------------------------------------------

struct Pair {
  const char* network;
  const char* coin;
};
// Lets GoogleTest show a readable pair in its output in place of the raw bytes of the struct.
void PrintTo(const Pair& p, std::ostream* os) { *os << p.network << " " << p.coin; }
const Pair kPairs[] = {{"eth", "eth"},  {"eth", "usdt"},  {"eth", "usdc"},
                       {"tron", "trx"}, {"tron", "usdt"}, {"tron", "usdc"}};

class EveryPair : public ::testing::TestWithParam<Pair> {};

// Follows one transfer through each peer in turn: what was submitted, what the signer was asked,
// the ledger row, and the single log entry. The hash is computed here from the submitted
// transaction, so the answer, row and log are all held against an independent value.
TEST_P(EveryPair, SucceedsWithTheChainsHashOneRowAndOneInfoEntry) {
  const Pair p = GetParam();
  Stack s;
  auto req = request(p.network, p.coin);
  log::Capture capture;
  auto resp = s.send(req);
  ASSERT_EQ(resp.code(), "200") << resp.msg();
  EXPECT_EQ(resp.msg(), "success");
  expectEchoed(resp, req);

  std::string expectedHash;
  if (std::string(p.network) == "eth") {
    ASSERT_EQ(s.nodes->eth->sentCount(), 1u);
    // An Ethereum hash covers the signed bytes, so it exists only after signing; the TRON hash
    // below covers the raw data alone and is the same before and after.
    expectedHash = "0x" + hexEncode(keccak256(s.nodes->eth->sent[0]));
    auto sentTx = eth::unmarshalJEthTx(s.sealwright->signRequests[0].tx());
    ASSERT_TRUE(sentTx);
    if (std::string(p.coin) == "eth") {
      EXPECT_EQ(sentTx->to, *eth::parseAddress(kEthTo));
      EXPECT_EQ(sentTx->value, BigInt(1000));
    } else {
      // A token transfer is addressed to the token's contract and moves no ether; recipient and
      // amount travel in the call data instead.
      EXPECT_EQ(sentTx->to, std::string(p.coin) == "usdt" ? eth::ethUsdt : eth::ethUsdc);
      EXPECT_EQ(sentTx->value, BigInt(0));
    }
  } else {
    ASSERT_EQ(s.nodes->tron->broadcastCount(), 1u);
    const auto& tx = s.nodes->tron->broadcast[0];
    expectedHash = "0x" + hexEncode(sha256(tx.raw_data().SerializeAsString()));
    ASSERT_EQ(tx.signature_size(), 1);
  }
  EXPECT_EQ(resp.txhash(), expectedHash);
  // The prefix 0x plus two hex digits for each of 32 bytes gives 66 characters, on TRON as well.
  EXPECT_EQ(resp.txhash().size(), 66u);

  ASSERT_EQ(s.sealwright->indexRequests.size(), 1u);
  EXPECT_EQ(s.sealwright->indexRequests[0].network(), p.network);
  EXPECT_EQ(s.sealwright->indexRequests[0].address(), req.from());
  ASSERT_EQ(s.sealwright->signRequests.size(), 1u);
  EXPECT_EQ(s.sealwright->signRequests[0].network(), p.network);
  EXPECT_EQ(s.sealwright->signRequests[0].sender(), req.from());

  ASSERT_EQ(s.ledger->rows.size(), 1u);
  const auto& row = s.ledger->rows[0];
  EXPECT_EQ(row.TxId, req.id());
  EXPECT_EQ(row.Network, p.network);
  EXPECT_EQ(row.Coin, p.coin);
  EXPECT_EQ(row.From, req.from());
  EXPECT_EQ(row.To, req.to());
  // The ledger keeps the amount as the caller wrote it, although the transaction was built with
  // 1000.
  EXPECT_EQ(row.Amount, "+001000");
  EXPECT_EQ(row.TxHash, expectedHash);

  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, "INFO");
  EXPECT_EQ(entries[0].logger, "server");
  EXPECT_EQ(entries[0].message, "send transaction to chain");
  // The ordered JSON type keeps insertion order, so comparing the dumps checks the order of the
  // log fields as well as their values.
  nlohmann::ordered_json want;
  want["id"] = req.id();
  want["network"] = p.network;
  want["coin"] = p.coin;
  want["from"] = req.from();
  want["to"] = req.to();
  want["amount"] = "+001000";
  want["txhash"] = expectedHash;
  EXPECT_EQ(entries[0].fields.dump(), want.dump());
}

TEST_P(EveryPair, WithTheJournalARetryGetsTheFirstAnswerAndNothingIsSentAgain) {
  const Pair p = GetParam();
  Journaled j;
  auto req = request(p.network, p.coin);
  auto first = j.send(req);
  ASSERT_EQ(first.code(), "200") << first.msg();

  journal::Entry e = j.entry(req.id());
  EXPECT_EQ(e.state, journal::State::Succeeded);
  EXPECT_EQ(e.txHash, first.txhash());
  ASSERT_TRUE(e.answer);
  // The stored answer is what a retry is served from, so it has to hold code, message and hash
  // together.
  EXPECT_EQ(*e.answer, (journal::Answer{"200", "success", first.txhash()}));
  EXPECT_TRUE(e.ledgerWritten);
  EXPECT_EQ(e.request.amount, "+001000");
  // What the journal keeps is exactly what the node was sent.
  if (std::string(p.network) == "eth") {
    ASSERT_EQ(j.s.nodes->eth->sentCount(), 1u);
    EXPECT_EQ(e.signedTx, hexEncode(j.s.nodes->eth->sent[0]));
  } else {
    ASSERT_EQ(j.s.nodes->tron->broadcastCount(), 1u);
    EXPECT_EQ(e.signedTx, hexEncode(j.s.nodes->tron->broadcast[0].SerializeAsString()));
  }

  // Taken after the first transfer; the three further sends below must leave it unchanged.
  const int calls = j.peerCalls();
  auto again = j.send(req);
  EXPECT_EQ(again.SerializeAsString(), first.SerializeAsString());
  TransferRequest written = req;
  // The same number written differently: "+001000" and "1000" count as one transfer and get the
  // first hash, while "1001" is another transfer under a used id and is refused. Only the hash is
  // compared here because the echoed amount differs.
  written.set_amount("1000");
  EXPECT_EQ(j.send(written).txhash(), first.txhash());
  TransferRequest other = req;
  other.set_amount("1001");
  auto refused = j.send(other);
  EXPECT_EQ(refused.code(), "1105");
  EXPECT_EQ(refused.msg(), "id already used for another transfer");
  EXPECT_EQ(refused.txhash(), "");
  EXPECT_EQ(j.peerCalls(), calls) << "a repeated id reaches no peer";
  EXPECT_EQ(j.s.submitted(), 1u);
  EXPECT_EQ(j.s.ledger->rows.size(), 1u);
}

// Names each instance after its pair, such as eth_usdt, so a single one can be picked with a test
// filter. GoogleTest accepts letters, digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(Pairs, EveryPair, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair>& i) {
                           return std::string(i.param.network) + "_" + i.param.coin;
                         });

// ---- Failures ------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  const char* network;
  const char* coin;
  // Applied to a fresh Stack before sending. The journal test applies it twice, once for each of
  // its two stacks, so it must not keep state of its own.
  std::function<void(Stack&)> arrange;
  const char* code;
  std::string msg;  // exact, or empty with msgPrefix
  // Consulted when msg is empty; an empty prefix then accepts any message that has some text, for
  // errors whose wording is not pinned down here.
  const char* msgPrefix;
  bool built;    // a transaction was built (the node was asked)
  bool signed_;  // Sign was called
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const std::string kUnavailable =
    "rpc error: code = Unavailable desc = connection error: desc = \"transport: Error while "
    "dialing\"";

// The two flags of each case trace how far a transfer gets: sender check, coin and network match,
// build, sign, check of the signed text, submission. Just the exact code "200" counts as success:
// "200 " and "0200" end the transfer and are passed on unchanged, with the fake's default message
// "ok".
std::vector<FailureCase> failureCases() {
  return {
      {"index_rpc_error", "eth", "eth",
       [](Stack& s) { s.sealwright->indexRpcError = kUnavailable; }, "1103", kUnavailable, "",
       false, false},
      {"index_refused_passed_through", "tron", "trx",
       [](Stack& s) {
         s.sealwright->indexCode = "404";
         s.sealwright->indexMsg = "address not found";
       },
       "404", "address not found", "", false, false},
      {"index_code_with_blank_is_not_success", "eth", "usdt",
       [](Stack& s) { s.sealwright->indexCode = "200 "; }, "200 ", "ok", "", false, false},
      {"index_code_with_leading_zero_is_not_success", "eth", "eth",
       [](Stack& s) { s.sealwright->indexCode = "0200"; }, "0200", "ok", "", false, false},
      {"trx_on_eth_after_sender_check", "eth", "trx", [](Stack&) {}, "1102",
       "coin and network do not match", "", false, false},
      {"eth_on_tron_after_sender_check", "tron", "eth", [](Stack&) {}, "1102",
       "coin and network do not match", "", false, false},
      {"mismatch_loses_to_index_refusal", "eth", "trx",
       [](Stack& s) {
         // This pair is also a mismatch that would give 1102 by itself. Getting 500 proves that
         // the sender check is asked first.
         s.sealwright->indexCode = "500";
         s.sealwright->indexMsg = "locked";
       },
       "500", "locked", "", false, false},
      {"eth_builder_error", "eth", "usdc",
       [](Stack& s) { s.nodes->eth->estimateError = "execution reverted"; }, "1100", "",
       "execution reverted", true, false},
      {"tron_builder_error", "tron", "usdt",
       [](Stack& s) {
         s.nodes->tron->buildError = "rpc error: code = Unavailable desc = node down";
       },
       "1100", "rpc error: code = Unavailable desc = node down", "", true, false},
      // A node's text with bytes that are not UTF-8 still gives an answer the caller can
      // decode; well-formed text, multi-byte included, is kept as it is.
      {"node_text_stray_byte", "tron", "trx",
       [](Stack& s) { s.nodes->tron->buildError = "balance is not sufficient \xff"; }, "1100",
       "balance is not sufficient \xef\xbf\xbd", "", true, false},
      {"node_text_overlong_and_surrogate", "tron", "usdt",
       [](Stack& s) {
         // C0 AF and ED A0 80 are not valid UTF-8, and every such byte is replaced by its own EF
         // BF BD, giving two and three marks. The literal is split because a hex escape takes in
         // as many hex digits as follow: \xaf directly before b would be read as one longer
         // escape.
         s.nodes->tron->buildError =
             "a\xc0\xaf"
             "b\xed\xa0\x80"
             "c";
       },
       "1100",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "c",
       "", true, false},
      {"node_text_truncated_and_too_high", "eth", "eth",
       [](Stack& s) { s.nodes->eth->estimateError = "x\xe2\x82 y\xf4\x90\x80\x80"; }, "1100",
       "x\xef\xbf\xbd\xef\xbf\xbd y\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "", true,
       false},
      {"node_text_valid_utf8_kept", "tron", "usdc",
       [](Stack& s) { s.nodes->tron->buildError = "\xc3\xbc \xe2\x82\xac \xf0\x9d\x84\x9e \x7f"; },
       "1100", "\xc3\xbc \xe2\x82\xac \xf0\x9d\x84\x9e \x7f", "", true, false},
      {"sign_rpc_error", "tron", "trx", [](Stack& s) { s.sealwright->signRpcError = kUnavailable; },
       "1103", kUnavailable, "", true, true},
      {"sign_refused_passed_through", "eth", "eth",
       [](Stack& s) {
         s.sealwright->signCode = "403";
         s.sealwright->signMsg = "policy refuses";
       },
       "403", "policy refuses", "", true, true},
      {"eth_signed_not_hex", "eth", "eth",
       [](Stack& s) { s.sealwright->misbehave = Misbehave::NotHex; }, "1100", "", "", true, true},
      {"tron_signed_not_hex", "tron", "usdc",
       [](Stack& s) { s.sealwright->misbehave = Misbehave::NotHex; }, "1100", "", "", true, true},
      {"eth_other_recipient", "eth", "eth",
       [](Stack& s) { s.sealwright->misbehave = Misbehave::OtherRecipient; }, "1100", "", "", true,
       true},
      {"eth_other_amount", "eth", "eth",
       [](Stack& s) { s.sealwright->misbehave = Misbehave::OtherAmount; }, "1100", "", "", true,
       true},
      {"eth_token_other_data", "eth", "usdt",
       [](Stack& s) { s.sealwright->misbehave = Misbehave::OtherData; }, "1100", "", "", true,
       true},
      {"eth_other_gas", "eth", "usdc",
       [](Stack& s) { s.sealwright->misbehave = Misbehave::OtherGas; }, "1100", "", "", true, true},
      {"eth_other_key", "eth", "eth",
       [](Stack& s) { s.sealwright->misbehave = Misbehave::OtherKey; }, "1100", "", "", true, true},
      {"eth_left_unsigned", "eth", "eth",
       [](Stack& s) { s.sealwright->misbehave = Misbehave::Unsigned; }, "1100", "", "", true, true},
      {"tron_other_contract", "tron", "trx",
       [](Stack& s) { s.sealwright->misbehave = Misbehave::TronOtherRaw; }, "1100", "", "", true,
       true},
      {"tron_other_expiration", "tron", "usdt",
       [](Stack& s) { s.sealwright->misbehave = Misbehave::TronOtherExpiration; }, "1100", "", "",
       true, true},
      {"eth_submission_refused", "eth", "eth",
       [](Stack& s) { s.nodes->eth->sendError = "nonce too low"; }, "1100", "nonce too low", "",
       true, true},
      {"tron_broadcast_call_failed", "tron", "trx",
       [](Stack& s) {
         // The call itself fails here, so there is no answer message to describe, and the error
         // text is returned word for word.
         s.nodes->tron->broadcastError = "rpc error: code = DeadlineExceeded desc = timeout";
       },
       "1100", "rpc error: code = DeadlineExceeded desc = timeout", "", true, true},
  };
}

class Failure : public ::testing::TestWithParam<FailureCase> {};

// Runs one case without the journal and checks that a failure yields an answer with no hash, no
// ledger row and no log entry, and that the peers were asked only as far as the case says.
TEST_P(Failure, AnswersInBandAndLeavesNothingBehind) {
  const FailureCase& c = GetParam();
  Stack s;
  c.arrange(s);
  auto req = request(c.network, c.coin);
  log::Capture capture;
  auto resp = s.send(req);
  EXPECT_EQ(resp.code(), c.code);
  if (!c.msg.empty()) {
    EXPECT_EQ(resp.msg(), c.msg);
  } else {
    EXPECT_FALSE(resp.msg().empty());
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // "starts with".
    EXPECT_EQ(resp.msg().rfind(c.msgPrefix, 0), 0u) << resp.msg();
  }
  EXPECT_EQ(resp.txhash(), "");
  expectEchoed(resp, req);
  TransferResponse decoded;
  // Parsing a protobuf string field fails on invalid UTF-8, so this catches peer text that was put
  // into the answer without being repaired.
  EXPECT_TRUE(decoded.ParseFromString(resp.SerializeAsString())) << "answer cannot be decoded";
  EXPECT_EQ(s.sealwright->indexCalls.load(), 1);
  // The sum is compared with zero first and that truth value with the flag, so any number of node
  // calls counts as built.
  EXPECT_EQ(s.nodes->eth->calls.load() + s.nodes->tron->calls.load() > 0, c.built);
  EXPECT_EQ(s.sealwright->signCalls.load(), c.signed_ ? 1 : 0);
  // Cases that get as far as the node are recognized by their name, so a new one needs
  // "submission" or "broadcast" in it to be exempt from the zero count.
  if (std::string(c.name).find("submission") == std::string::npos &&
      std::string(c.name).find("broadcast") == std::string::npos) {
    EXPECT_EQ(s.submitted(), 0u);
  }
  EXPECT_TRUE(s.ledger->rows.empty());
  // The streamed text is evaluated only if the expectation fails, so the first element is read
  // only when there is one.
  EXPECT_TRUE(capture.entries().empty()) << capture.entries()[0].line;
}

// With the journal the answer is the same; a Sealwright out of reach drops the claim (a
// retry does the transfer afresh), every other failure stands for the id.
TEST_P(Failure, WithTheJournalTheAnswerIsTheSameAndARetryGetsItOrRedoesIt) {
  const FailureCase& c = GetParam();
  // A twin without the journal produces the expected answer, so the case table need not be
  // repeated for the journaled run.
  Stack off;
  c.arrange(off);
  auto req = request(c.network, c.coin);
  auto want = off.send(req);

  Journaled j;
  c.arrange(j.s);
  auto resp = j.send(req);
  EXPECT_EQ(resp.SerializeAsString(), want.SerializeAsString()) << resp.msg();
  // 1103 stands for a Sealwright that could not be reached. At that point nothing has been
  // submitted, so forgetting the id cannot lead to a second payment.
  const bool retryable = std::string(c.code) == "1103";
  const int calls = j.peerCalls();
  if (retryable) {
    EXPECT_EQ(j.store->size(), 0u) << "the claim is dropped";
    // The fault is still arranged, so the retry fails the same way; what shows that it ran afresh
    // is the growing call count.
    auto again = j.send(req);
    EXPECT_EQ(again.code(), "1103");
    EXPECT_GT(j.peerCalls(), calls) << "a retry does the transfer again";
    return;
  }
  journal::Entry e = j.entry(req.id());
  EXPECT_EQ(e.state, journal::State::Failed);
  ASSERT_TRUE(e.answer);
  EXPECT_EQ(e.answer->code, c.code);
  EXPECT_EQ(e.answer->msg, resp.msg());
  EXPECT_FALSE(e.ledgerWritten);
  auto again = j.send(req);
  EXPECT_EQ(again.SerializeAsString(), resp.SerializeAsString());
  EXPECT_EQ(j.peerCalls(), calls) << "a failed id reaches no peer again";
  EXPECT_TRUE(j.s.ledger->rows.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Failure, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& i) {
                           return std::string(i.param.name);
                         });

// A broadcast counts as accepted only with result true and code SUCCESS. The rows break one or
// both conditions: refused with an error code, refused although the code says SUCCESS, and result
// true with a duplicate error.
TEST(Pipeline, RefusedTronBroadcastAnswersWithTheNodesAnswerText) {
  struct Row {
    bool result;
    protocol::Return::response_code code;
    const char* message;
  };
  const Row rows[] = {{false, protocol::Return::SIGERROR, "validate signature error"},
                      {false, protocol::Return::SUCCESS, ""},
                      {true, protocol::Return::DUP_TRANSACTION_ERROR, "dup transaction"}};
  for (const auto& r : rows) {
    Stack s;
    s.nodes->tron->answer.set_result(r.result);
    s.nodes->tron->answer.set_code(r.code);
    s.nodes->tron->answer.set_message(r.message);
    log::Capture capture;
    auto resp = s.send(request("tron", "trx"));
    EXPECT_EQ(resp.code(), "1100");
    // The expected text comes from the production function, so this pins that the answer is passed
    // on, not how it is worded.
    EXPECT_EQ(resp.msg(), tron::tronReturnText(s.nodes->tron->answer));
    EXPECT_EQ(resp.txhash(), "");
    EXPECT_TRUE(s.ledger->rows.empty());
    EXPECT_TRUE(capture.entries().empty());
  }
}

// When the ledger is written the transaction has already been submitted. A failure answer would
// invite the caller to pay again, so the call succeeds and the warning carries every field needed
// to restore the row by hand.
TEST(Pipeline, LedgerFailureStillSucceedsAndWarnsWithEveryField) {
  Stack s;
  s.ledger->error = "Error 1062: Duplicate entry '0xab' for key 'tx_hash'";
  auto req = request("eth", "usdt");
  log::Capture capture;
  auto resp = s.send(req);
  ASSERT_EQ(resp.code(), "200") << resp.msg();
  EXPECT_EQ(resp.msg(), "success");
  EXPECT_EQ(resp.txhash().size(), 66u);
  auto warns = capture.withMessage("save transaction to mysql failed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, "WARN");
  EXPECT_EQ(warns[0].logger, "server");
  nlohmann::ordered_json want;
  want["id"] = req.id();
  want["network"] = "eth";
  want["coin"] = "usdt";
  want["from"] = req.from();
  want["to"] = req.to();
  want["amount"] = req.amount();
  want["txhash"] = resp.txhash();
  want["err"] = *s.ledger->error;
  EXPECT_EQ(warns[0].fields.dump(), want.dump());
  EXPECT_EQ(capture.withMessage("send transaction to chain").size(), 1u);
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  // The warning precedes the success entry, which shows that the row is attempted before the
  // transfer is reported as sent.
  EXPECT_EQ(entries[0].message, "save transaction to mysql failed");
}

// The first read of each chain's client serves the build and a later one the submission. A
// pipeline holding on to the client from the build would send through the first one, which may
// have been replaced in the meantime.
TEST(Pipeline, SubmissionUsesTheClientCurrentAtThatStep) {
  Stack s;
  s.nodes->ethLater = std::make_shared<FakeEth>();
  s.nodes->tronLater = std::make_shared<FakeTron>();
  auto ethResp = s.send(request("eth", "eth"));
  ASSERT_EQ(ethResp.code(), "200") << ethResp.msg();
  EXPECT_EQ(s.nodes->eth->sentCount(), 0u);
  EXPECT_EQ(s.nodes->ethLater->sentCount(), 1u);
  auto tronResp = s.send(request("tron", "usdc"));
  ASSERT_EQ(tronResp.code(), "200") << tronResp.msg();
  EXPECT_EQ(s.nodes->tron->broadcastCount(), 0u);
  EXPECT_EQ(s.nodes->tronLater->broadcastCount(), 1u);
}

TEST(Pipeline, EthereumSignedTransactionCheckNamesTheMismatch) {
  // The answer explains what was wrong, so an operator can tell a faulty signer.
  Stack s;
  s.sealwright->misbehave = Misbehave::OtherKey;
  auto resp = s.send(request("eth", "eth"));
  ASSERT_EQ(resp.code(), "1100");
  EXPECT_NE(resp.msg().find("sign"), std::string::npos) << resp.msg();
}

// ---- Journal -------------------------------------------------------------------------

TEST(PipelineJournal, AnEmptyIdIsRefusedBeforeAnyPeer) {
  Journaled j;
  auto req = request("tron", "trx");
  req.set_id("");
  auto resp = j.send(req);
  EXPECT_EQ(resp.code(), "1104");
  EXPECT_EQ(resp.msg(), journal::kMsgIdEmpty);
  EXPECT_EQ(resp.txhash(), "");
  EXPECT_EQ(j.peerCalls(), 0);
  EXPECT_EQ(j.store->size(), 0u);
  // Without the journal an empty id goes through as it always did.
  Stack off;
  EXPECT_EQ(off.send(req).code(), "200");
}

TEST(PipelineJournal, AnIdInFlightIsAnsweredInProgressAndNothingIsSent) {
  Journaled j;
  auto req = request("eth", "eth");
  // Another call (of this process or another) holds the claim.
  auto typed = req;
  auto checked = checkRequest(typed);
  ASSERT_TRUE(checked);
  // Admits the claim through the same check and conversion as send uses, so it describes the same
  // transfer, and leaves it unfinished. The later send then meets an open claim for its id.
  auto held = j.gate->admit(journalRequest(*checked));
  ASSERT_TRUE(held.ticket);
  auto resp = j.send(req);
  EXPECT_EQ(resp.code(), "1106");
  EXPECT_EQ(resp.msg(), journal::kMsgInProgress);
  EXPECT_EQ(j.peerCalls(), 0);
}

TEST(PipelineJournal, AJournalThatCannotBeWrittenStopsTheTransfer) {
  struct Row {
    const char* name;
    std::function<void(testsupport::MemoryStore&)> arrange;
    std::string_view prefix;
    // Shows where each write happens: a failed claim stops the transfer before the signer is
    // asked, 0 calls, while the write-ahead record comes after GetIndex and Sign, 2 calls, but
    // still before submission.
    int sealwrightCalls;  // GetIndex + Sign
  };
  const Row rows[] = {
      {"claim", [](testsupport::MemoryStore& m) { m.claimError = "Lost connection"; },
       journal::kMsgJournalClaim, 0},
      {"write_ahead", [](testsupport::MemoryStore& m) { m.recordError = "Lost connection"; },
       journal::kMsgJournalWriteAhead, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Journaled j;
    r.arrange(*j.store);
    auto req = request("eth", "usdt");
    auto resp = j.send(req);
    EXPECT_EQ(resp.code(), "1100");
    EXPECT_EQ(resp.msg().rfind(r.prefix, 0), 0u) << resp.msg();
    EXPECT_NE(resp.msg().find("Lost connection"), std::string::npos) << resp.msg();
    EXPECT_EQ(j.s.sealwright->indexCalls.load() + j.s.sealwright->signCalls.load(),
              r.sealwrightCalls);
    EXPECT_EQ(j.s.submitted(), 0u) << "nothing is sent without its record";
    EXPECT_EQ(j.store->size(), 0u) << "a retry may do it afresh";
    EXPECT_TRUE(j.s.ledger->rows.empty());
  }
}

// With the journal on, a failed submission is followed by a lookup of the hash. If the chain has
// the transaction, the transfer is finished as a success with its ledger row, where the same TRON
// answer without a journal gives 1100.
TEST(PipelineJournal, AFailedSubmissionTheChainHasAfterAllIsASuccess) {
  for (const char* network : {"eth", "tron"}) {
    SCOPED_TRACE(network);
    Journaled j;
    if (std::string(network) == "eth") {
      j.s.nodes->eth->sendError = "already known";
      j.s.nodes->eth->acceptDespiteError = true;
    } else {
      // The node took it before; the second broadcast of one id is refused as a duplicate.
      j.s.nodes->tron->answer.set_code(protocol::Return::DUP_TRANSACTION_ERROR);
      // The result has to be true for the fake's lookup to report the transaction; the duplicate
      // code alone makes the pipeline treat the broadcast as refused.
      j.s.nodes->tron->answer.set_result(true);
    }
    auto req = request(network, network == std::string("eth") ? "eth" : "trx");
    auto resp = j.send(req);
    ASSERT_EQ(resp.code(), "200") << resp.msg();
    EXPECT_EQ(j.entry(req.id()).state, journal::State::Succeeded);
    EXPECT_EQ(j.s.ledger->rows.size(), 1u);
  }
}

// When both the submission and the lookup fail, the transaction may or may not be out. The answer
// is therefore 1106 and not a failure, and the entry stays Signed with its bytes, so that the
// matter can be settled later.
TEST(PipelineJournal, AFailedSubmissionTheChainCannotTellAboutStaysOpen) {
  Journaled j;
  j.s.nodes->eth->sendError = "rpc error: code = DeadlineExceeded desc = timeout";
  j.s.nodes->eth->knownError = "connection refused";
  auto req = request("eth", "eth");
  auto resp = j.send(req);
  EXPECT_EQ(resp.code(), "1106");
  EXPECT_EQ(resp.msg().rfind(journal::kMsgOutcomeUnknown, 0), 0u) << resp.msg();
  EXPECT_NE(resp.msg().find("connection refused"), std::string::npos) << resp.msg();
  journal::Entry e = j.entry(req.id());
  EXPECT_EQ(e.state, journal::State::Signed) << "left for recovery";
  EXPECT_FALSE(e.signedTx.empty());
  EXPECT_TRUE(j.s.ledger->rows.empty());
  // A retry meanwhile neither signs nor sends.
  const int calls = j.peerCalls();
  EXPECT_EQ(j.send(req).code(), "1106");
  EXPECT_EQ(j.peerCalls(), calls);
}

// The transfer itself is done, so the state is Succeeded, yet the entry still counts as unresolved
// until its ledger row exists. This is how recovery finds it.
TEST(PipelineJournal, ALostLedgerRowIsLeftForRecoveryToWrite) {
  Journaled j;
  j.s.ledger->error = "Lost connection";
  auto req = request("tron", "usdt");
  auto resp = j.send(req);
  ASSERT_EQ(resp.code(), "200") << resp.msg();
  journal::Entry e = j.entry(req.id());
  EXPECT_EQ(e.state, journal::State::Succeeded);
  EXPECT_FALSE(e.ledgerWritten);
  auto open = j.store->unresolved(0);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->size(), 1u);
}

// With managed nonces the nonce held for an Ethereum transfer is written ahead with its
// signed bytes; a TRON transfer has none, and without the lookup none is written.
TEST(PipelineJournal, TheHeldNonceIsWrittenAheadWithAnEthereumTransfer) {
  struct Case {
    const char* network;
    const char* coin;
    bool lookup;
    // Five where the lookup is given and the chain is Ethereum, otherwise nothing: the nonce of 7
    // from the fake node must not be recorded in its place.
    std::optional<std::uint64_t> recorded;
  };
  const Case cases[] = {
      {"eth", "eth", true, 5},
      {"eth", "usdt", true, 5},
      {"tron", "trx", true, std::nullopt},
      {"eth", "eth", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + "/" + c.coin + (c.lookup ? " lookup" : ""));
    Journaled j;
    std::vector<std::string> asked;
    // Left empty when the case has no lookup, which the pipeline must accept as nonces not being
    // managed.
    HeldNonce held;
    if (c.lookup) {
      // Captures asked by reference, so that vector has to be declared before the pipeline and
      // live as long.
      held = [&asked](const chain::Account& from) -> std::optional<std::uint64_t> {
        asked.push_back(from.text);
        return 5;
      };
    }
    // Builds its own pipeline because the one inside Journaled has no nonce lookup; gate and peers
    // are shared, so j.entry still finds the result.
    Pipeline pipeline{chainsOf(j.s.nodes), j.s.sealwright, j.s.ledger,
                      chain::AssetTable(), j.gate,         held};
    TransferRequest req = request(c.network, c.coin);
    auto checked = checkRequest(req);
    ASSERT_TRUE(checked);
    auto resp = toResponse(checked->request, pipeline.transfer(Context::background(), *checked));
    ASSERT_EQ(resp.code(), "200") << resp.msg();
    EXPECT_EQ(j.entry(checked->request.id()).nonce, c.recorded);
    // Checks that the lookup was called once with the sender's address, and not at all for TRON,
    // where a nonce has no meaning.
    EXPECT_EQ(asked, c.recorded ? std::vector<std::string>{kEthFrom} : std::vector<std::string>{});
  }
}

// Uses two node sets: j and t make real journal entries, while the view runs over s, whose nodes
// have not seen them. That lets known go from false to true through the rebroadcast alone.
TEST(PipelineJournal, RecoverysChainViewAsksTheEntrysChainAndSendsTheStoredBytes) {
  Stack s;
  auto view = chainViewOver(chainsOf(s.nodes), std::chrono::milliseconds(1000));
  Journaled j;
  auto resp = j.send(request("eth", "eth"));
  ASSERT_EQ(resp.code(), "200");
  journal::Entry e = j.entry("order-42 ünïcode");
  // Another node set that has not seen it.
  auto known = view->known("eth", e.txHash);
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_FALSE(*known);
  auto sent = view->rebroadcast("eth", e.signedTx);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(sent->accepted);
  ASSERT_EQ(s.nodes->eth->sentCount(), 1u);
  // The bytes are identical to the first submission, so the hash is the same and sending again
  // cannot create a second payment.
  EXPECT_EQ(s.nodes->eth->sent[0], j.s.nodes->eth->sent[0]);
  known = view->known("eth", e.txHash);
  ASSERT_TRUE(known);
  EXPECT_TRUE(*known);

  Journaled t;
  ASSERT_EQ(t.send(request("tron", "trx")).code(), "200");
  journal::Entry te = t.entry("order-42 ünïcode");
  EXPECT_FALSE(*view->known("tron", te.txHash));
  sent = view->rebroadcast("tron", te.signedTx);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_TRUE(sent->accepted);
  EXPECT_TRUE(*view->known("tron", te.txHash));
  s.nodes->tron->answer.set_result(false);
  s.nodes->tron->answer.set_code(protocol::Return::TRANSACTION_EXPIRATION_ERROR);
  s.nodes->tron->answer.set_message("expired");
  sent = view->rebroadcast("tron", te.signedTx);
  ASSERT_TRUE(sent);
  // A refusal by the node is a successful call with accepted false and the node's text, unlike a
  // call that fails and has no value at all.
  EXPECT_FALSE(sent->accepted);
  EXPECT_EQ(sent->refusal, tron::tronReturnText(s.nodes->tron->answer));

  // Without a star these test the call and not the boolean inside: an unknown network is an error,
  // not "not known", and stored text that is not hex is an error too.
  EXPECT_FALSE(view->known("btc", e.txHash));
  EXPECT_FALSE(view->rebroadcast("eth", "not hex"));
}

// ---- Metered -------------------------------------------------------------------------

// The pipeline over the metered forms of its three interfaces: each stage a transfer
// reaches is timed once, in order, under the chain's name, and a lost ledger row counts.
struct MeteredCase {
  const char* name;
  const char* network;
  const char* coin;
  std::function<void(Stack&)> setUp;
  const char* code;
  // The full event list in order, so a missing, repeated or misplaced stage fails the case. A
  // stage that fails is still listed, and the ones after it are not.
  std::vector<std::string> events;
};
void PrintTo(const MeteredCase& c, std::ostream* os) { *os << c.name; }

// Must stay above kMeteredCases, whose initializers copy it.
const std::vector<std::string> kEthStages = {"stage eth/sender_check", "stage eth/build",
                                             "stage eth/sign", "stage eth/submit",
                                             "stage eth/ledger_insert"};

const MeteredCase kMeteredCases[] = {
    {"EthSent", "eth", "eth", [](Stack&) {}, "200", kEthStages},
    {"TronTokenSent",
     "tron",
     "usdt",
     [](Stack&) {},
     "200",
     {"stage tron/sender_check", "stage tron/build", "stage tron/sign", "stage tron/submit",
      "stage tron/ledger_insert"}},
    {"SenderUnknown",
     "eth",
     "eth",
     [](Stack& s) { s.sealwright->indexCode = "404"; },
     "404",
     {"stage eth/sender_check"}},
    {"BuildFails",
     "tron",
     "trx",
     [](Stack& s) { s.nodes->tron->buildError = "node down"; },
     "1100",
     {"stage tron/sender_check", "stage tron/build"}},
    {"SignerUnreachable",
     "eth",
     "usdc",
     [](Stack& s) { s.sealwright->signRpcError = "connection refused"; },
     "1103",
     {"stage eth/sender_check", "stage eth/build", "stage eth/sign"}},
    {"SubmitFails",
     "eth",
     "eth",
     [](Stack& s) { s.nodes->eth->sendError = "nonce too low"; },
     "1100",
     {"stage eth/sender_check", "stage eth/build", "stage eth/sign", "stage eth/submit"}},
    {"LedgerRowLost", "eth", "eth", [](Stack& s) { s.ledger->error = "Error 2013: lost"; }, "200",
     [] {
       auto e = kEthStages;
       // The failed insert is still timed as a stage, and the loss follows it as a separate event.
       e.push_back("ledger failed");
       return e;
     }()},
};

class Metered : public ::testing::TestWithParam<MeteredCase> {};

TEST_P(Metered, EachReachedStageIsTimedOnceAndALostRowCounts) {
  const MeteredCase& c = GetParam();
  auto metrics = std::make_shared<testsupport::RecordingMetrics>();
  // Supplies the peers; its own pipeline is not used, as the metered one below is built over
  // wrapped forms of the same objects.
  Stack plain;
  c.setUp(plain);
  Pipeline metered{meter(chainsOf(plain.nodes), metrics), meter(plain.sealwright, metrics),
                   meter(plain.ledger, metrics)};
  TransferRequest req = request(c.network, c.coin);
  auto checked = checkRequest(req);
  ASSERT_TRUE(checked);
  log::Capture capture;
  TransferResponse resp =
      toResponse(checked->request, metered.transfer(Context::background(), *checked));
  EXPECT_EQ(resp.code(), c.code) << resp.msg();
  EXPECT_EQ(metrics->events(), c.events);
  // The warn entry and the counter tell of the same loss.
  EXPECT_EQ(capture.withMessage("save transaction to mysql failed").size(),
            std::count(c.events.begin(), c.events.end(), "ledger failed"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Metered, ::testing::ValuesIn(kMeteredCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Meter, WithoutMetricsTheObjectsAreHandedBackUnwrapped) {
  Stack s;
  auto chains = chainsOf(s.nodes);
  std::shared_ptr<admin::Metrics> none;
  // Metrics can be switched off in two ways: by a null pointer, or by a pointer to the shared
  // do-nothing object. The deleter is empty because that object is not owned here and must not be
  // destroyed.
  std::shared_ptr<admin::Metrics> null(&admin::nullMetrics(), [](admin::Metrics*) {});
  for (const auto& m : {none, null}) {
    // Comparing shared pointers compares the objects they point to, so equality proves that no
    // wrapper was put in between.
    EXPECT_EQ(meter(chains, m), chains);
    EXPECT_EQ(meter(std::shared_ptr<SealwrightClient>(s.sealwright), m), s.sealwright);
    EXPECT_EQ(meter(std::shared_ptr<ledger::Ledger>(s.ledger), m), s.ledger);
  }
  auto on = std::make_shared<testsupport::RecordingMetrics>();
  auto wrapped = meter(chains, on);
  ASSERT_EQ(wrapped.size(), 2u);
  // With real metrics the chain is a different object that still reports its own network, and the
  // order of the vector is kept.
  EXPECT_NE(wrapped[0], chains[0]);
  EXPECT_EQ(wrapped[0]->network(), chain::Network::Eth);
  EXPECT_EQ(wrapped[1]->network(), chain::Network::Tron);
}

}  // namespace
}  // namespace corvane::transfer
