// TRON transfers: the three builders (against a gmock Wallet stub for fixed byte vectors
// and an in-process node for the rest), the exchange text, the hash text, the signed
// transaction check, broadcasting and the Return text.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/tron/address.h"
#include "chain/tron/builder.h"
#include "chain/tron/grpc_client.h"
#include "common/hash.h"
#include "common/hex.h"
#include "support/fake_tron_node.h"
#include "tron/api_mock.grpc.pb.h"

namespace corvane::tron {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::SetArgPointee;
using testsupport::FakeTronNode;

// Decodes a hex vector into raw bytes. A function that returns a value cannot use ASSERT_, so bad
// hex marks the test as failed, prints the text and goes on with an empty string.
std::string unhex(std::string_view text) {
  auto bytes = hexDecode(text);
  EXPECT_TRUE(bytes) << text;
  return bytes ? toString(*bytes) : "";
}

// Builds a 21-byte raw address by filling every byte and then overwriting the first with the
// prefix, and returns its text form. Different fills therefore give distinct addresses that still
// decode, with a body that is easy to spot in hex.
std::string addressOf(std::uint8_t fill) {
  Bytes a(21, fill);
  a[0] = kAddressPrefix;
  return addressText(a);
}

// 0x41 then 20 bytes of 0x11 / 0x22.
const std::string kFrom = addressOf(0x11);
const std::string kTo = addressOf(0x22);

// A node's TriggerContract reply for USDT, amount 1, from kFrom to kTo: reference block
// 0x1234 / 0102030405060708, expiration 1700000060000, timestamp 1700000000000, no fee
// limit. The vectors below were encoded independently of this code base.
constexpr std::string_view kUsdtRawNoFee =
    "0a0212342208010203040506070840e0a499ffbc315aae01081f12a9010a31747970652e676f6f676c65617069"
    "732e636f6d2f70726f746f636f6c2e54726967676572536d617274436f6e747261637412740a15411111111111"
    "111111111111111111111111111111121541a614f803b6fd780986a42c78ec9c7f77e6ded13c2244a9059cbb00"
    "0000000000000000000000222222222222222222222222222222222222222200000000000000000000000000000"
    "000000000000000000000000000000000017080d095ffbc31";
// The same raw_data with fee_limit 100000000 (field 18) and its SHA-256.
constexpr std::string_view kUsdtRawWithFee =
    "0a0212342208010203040506070840e0a499ffbc315aae01081f12a9010a31747970652e676f6f676c65617069"
    "732e636f6d2f70726f746f636f6c2e54726967676572536d617274436f6e747261637412740a15411111111111"
    "111111111111111111111111111111121541a614f803b6fd780986a42c78ec9c7f77e6ded13c2244a9059cbb00"
    "0000000000000000000000222222222222222222222222222222222222222200000000000000000000000000000"
    "000000000000000000000000000000000017080d095ffbc31900180c2d72f";
constexpr std::string_view kUsdtTxidWithFee =
    "df64c4f04ae5f397952b4cd8bf0ac8da20df6347596f0544996b2ee672c93168";
// The id the stubbed node returns for the raw_data without a fee limit. It must not survive in the
// built transaction, because adding the limit changes the hashed bytes.
constexpr std::string_view kUsdtTxidNoFee =
    "29b8dce1ba689aa9e16b9b156e8230e16db52b946dbfdd1ca6635abf0525c4aa";
// TRX, 1000000 sun, kFrom to kTo, same reference block and times.
constexpr std::string_view kTrxRaw =
    "0a0212342208010203040506070840e0a499ffbc315a67080112630a2d747970652e676f6f676c65617069732e"
    "636f6d2f70726f746f636f6c2e5472616e73666572436f6e747261637412320a15411111111111111111111111"
    "111111111111111111121541222222222222222222222222222222222222222218c0843d7080d095ffbc31";
// The id that goes with kTrxRaw. The TRX builder compares the node's txid with the SHA-256 of the
// raw_data, so this constant and kTrxRaw have to change together.
constexpr std::string_view kTrxTxid =
    "6a1b90477bc7cef2b116dd91e470ead3b75f69db855dd1906d91ff7b9003e673";
// That TRX transaction with a 65-byte signature 00..40 and a `ret` entry (field 5, which
// Corvane does not declare) as a node returns it.
constexpr std::string_view kTrxSignedWithRet =
    "0a85010a0212342208010203040506070840e0a499ffbc315a67080112630a2d747970652e676f6f676c65617069"
    "732e636f6d2f70726f746f636f6c2e5472616e73666572436f6e747261637412320a1541111111111111111111"
    "1111111111111111111111121541222222222222222222222222222222222222222218c0843d7080d095ffbc31"
    "1241000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a"
    "2b2c2d2e2f303132333435363738393a3b3c3d3e3f402a021801";

// Wraps a raw_data vector in a successful node reply. Parsing the vector instead of setting fields
// one by one lets the tests compare the builder's re-encoded bytes with independent ones. The txid
// is taken as given and not checked against the raw_data, and an empty txidHex leaves it empty.
protocol::TransactionExtention replyWithRaw(std::string_view rawHex, std::string_view txidHex) {
  protocol::TransactionExtention reply;
  EXPECT_TRUE(reply.mutable_transaction()->mutable_raw_data()->ParseFromString(unhex(rawHex)));
  reply.set_txid(unhex(txidHex));
  reply.mutable_result()->set_result(true);
  return reply;
}

// Pins the two token contracts to their raw 21 bytes. The texts of kFrom and kTo are pinned as
// well, since other tests pass those texts in and expect the 0x11 and 0x22 bytes in the request.
TEST(TronVectors, ContractAddresses) {
  auto usdt = decodeAddress(chain::kTronUsdt);
  auto usdc = decodeAddress(chain::kTronUsdc);
  ASSERT_TRUE(usdt);
  ASSERT_TRUE(usdc);
  EXPECT_EQ(hexEncode(*usdt), "41a614f803b6fd780986a42c78ec9c7f77e6ded13c");
  EXPECT_EQ(hexEncode(*usdc), "413487b63d30b5b2c87fb7ffa8bcfade38eaac1abe");
  EXPECT_EQ(kFrom, "TBXSw8fM4jpQkGc6zZjsVABFpVN7UvXPdV");
  EXPECT_EQ(kTo, "TD5gsCwxykWsLN9aPrq2TAfNjByuZKYp4E");
}

// Runs the real client over a mocked stub, so the reply bytes, including the times and the
// reference block, are fixed and the result can be compared with the vectors byte for byte.
class TronMockTest : public ::testing::Test {
 protected:
  std::shared_ptr<protocol::MockWalletStub> stub_ = std::make_shared<protocol::MockWalletStub>();
  // Declared after stub_ because members are initialised in declaration order and this initialiser
  // reads stub_.
  GrpcTronClient client_{stub_, kTronCallTimeout};
};

// Follows one token transfer through both directions: what the builder asks the node for, and what
// it makes of the answer. The reply comes without a fee limit, so the limit and the matching txid
// in the result can only come from the builder.
TEST_F(TronMockTest, UsdtAmountOneCallDataFeeLimitAndRecomputedTxid) {
  protocol::TriggerSmartContract sent;
  // Argument 0 is the call context, 1 the request and 2 the reply to fill. SaveArg copies the
  // request so it can still be read after the call, and Return stands last because DoAll returns
  // the value of its last action. WillOnce alone also demands exactly one call.
  EXPECT_CALL(*stub_, TriggerContract(_, _, _))
      .WillOnce(DoAll(SaveArg<1>(&sent),
                      SetArgPointee<2>(replyWithRaw(kUsdtRawNoFee, kUsdtTxidNoFee)),
                      Return(grpc::Status::OK)));
  auto built = buildTransferUsdtOfTron(client_, kFrom, kTo, BigInt(1));
  ASSERT_TRUE(built) << built.error().message();

  EXPECT_EQ(hexEncode(sent.data()),
            "a9059cbb"
            "0000000000000000000000002222222222222222222222222222222222222222"
            "0000000000000000000000000000000000000000000000000000000000000001");
  // A 4-byte selector and two 32-byte words: 4 + 32 + 32 = 68. The recipient word holds the 20
  // address bytes without the 0x41 prefix, padded on the left with 12 zero bytes.
  EXPECT_EQ(sent.data().size(), 68u);
  EXPECT_EQ(hexEncode(sent.owner_address()), "411111111111111111111111111111111111111111");
  EXPECT_EQ(hexEncode(sent.contract_address()), "41a614f803b6fd780986a42c78ec9c7f77e6ded13c");
  // A token transfer moves no TRX and no TRC-10 token of its own, so the values attached to the
  // contract call must stay zero.
  EXPECT_EQ(sent.call_value(), 0);
  EXPECT_EQ(sent.call_token_value(), 0);
  EXPECT_EQ(sent.token_id(), 0);

  EXPECT_EQ(built->transaction().raw_data().fee_limit(), 100000000);
  // The whole raw_data is compared and not just the limit, so a builder that altered or dropped
  // another field of the node's reply while adding the limit fails here.
  EXPECT_EQ(hexEncode(built->transaction().raw_data().SerializeAsString()), kUsdtRawWithFee);
  EXPECT_EQ(hexEncode(built->txid()), kUsdtTxidWithFee);
  EXPECT_EQ(tronTxHashText(built->txid()), "0x" + std::string(kUsdtTxidWithFee));
  // The builder hands out an unsigned transaction; the signature is added afterwards, over the
  // txid checked above.
  EXPECT_EQ(built->transaction().signature_size(), 0);
}

// TRX takes the other path: the node's raw_data is left as it came, so its txid stays valid and no
// fee limit appears.
TEST_F(TronMockTest, TrxKeepsTheNodesTxidAndSetsNoFeeLimit) {
  protocol::TransferContract sent;
  EXPECT_CALL(*stub_, CreateTransaction2(_, _, _))
      .WillOnce(DoAll(SaveArg<1>(&sent), SetArgPointee<2>(replyWithRaw(kTrxRaw, kTrxTxid)),
                      Return(grpc::Status::OK)));
  auto built = buildTransferTrx(client_, kFrom, kTo, BigInt(1000000));
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(hexEncode(sent.owner_address()), "411111111111111111111111111111111111111111");
  EXPECT_EQ(hexEncode(sent.to_address()), "412222222222222222222222222222222222222222");
  EXPECT_EQ(sent.amount(), 1000000);
  EXPECT_EQ(hexEncode(built->txid()), kTrxTxid);
  EXPECT_EQ(built->transaction().raw_data().fee_limit(), 0);
  auto text = marshalJTronTx(built->transaction());
  ASSERT_TRUE(text);
  // 0a is the tag of field 1 and 8501 its length as a varint: 0x05 + 1 * 128 = 133 bytes of
  // raw_data. Nothing follows, because there is no signature yet.
  EXPECT_EQ(*text, "0a8501" + std::string(kTrxRaw));
}

// A node reply shaped by `edit`, for TriggerContract (usdt) and CreateTransaction2 (trx).
struct Shaped {
  std::string name;
  std::function<void(protocol::TransactionExtention*)> edit;
  std::string error;  // what both builders answer
};

// Each edit is applied to a reply the fake node has already filled correctly, so a case that does
// not call Clear() has a single thing wrong. The edits leave the txid as it was, although some
// change the raw_data. For TRX the expected texts therefore also show that the contract is checked
// before the txid.
std::vector<Shaped> shapedReplies() {
  return {
      {"empty reply", [](auto* r) { r->Clear(); }, "bad transaction"},
      {"refusal with a message",
       [](auto* r) {
         r->Clear();
         r->mutable_result()->set_code(protocol::Return::CONTRACT_VALIDATE_ERROR);
         r->mutable_result()->set_message(
             "Validate TransferContract error, balance is not sufficient.");
       },
       "Validate TransferContract error, balance is not sufficient."},
      {"refusal beside a transaction",
       [](auto* r) {
         // The transaction is left in place here. A refusal code has to win over it, or the caller
         // would go on to sign something the node had rejected.
         r->mutable_result()->set_code(protocol::Return::OTHER_ERROR);
         r->mutable_result()->set_message("contract validate error : account not found");
       },
       "contract validate error : account not found"},
      {"refusal without a message",
       [](auto* r) {
         r->Clear();
         // With no message to pass on, the error falls back to the number of the code, which is 3
         // for CONTRACT_EXE_ERROR.
         r->mutable_result()->set_code(protocol::Return::CONTRACT_EXE_ERROR);
       },
       "tron node refused the transaction (code 3)"},
      {"success without a transaction",
       [](auto* r) {
         r->clear_transaction();
         r->mutable_result()->set_result(true);
       },
       "bad transaction: the node returned no transaction"},
      {"only a txid",
       [](auto* r) {
         // Unlike the empty reply, the txid the fake node filled in stays. The reply is then not
         // blank and gets the more exact error text.
         r->clear_transaction();
         r->clear_result();
       },
       "bad transaction: the node returned no transaction"},
      {"transaction without raw_data", [](auto* r) { r->mutable_transaction()->clear_raw_data(); },
       "bad transaction: the node returned a transaction without raw_data"},
      {"two contracts",
       [](auto* r) {
         // Appends a copy of the valid contract, so the count is the only thing wrong. The right
         // side of an assignment is evaluated first, so contract(0) is looked up before
         // add_contract() grows the list.
         auto* raw = r->mutable_transaction()->mutable_raw_data();
         *raw->add_contract() = raw->contract(0);
       },
       "bad transaction: 2 contracts, want 1"},
      {"another contract type",
       [](auto* r) {
         // Changes the type tag alone. The parameter still holds the requested transfer, so a
         // check that looked only at the parameter would let this reply through.
         r->mutable_transaction()->mutable_raw_data()->mutable_contract(0)->set_type(
             protocol::Transaction::Contract::CreateSmartContract);
       },
       "bad transaction: the node built a different kind of contract"},
      {"another recipient or token",
       [](auto* r) {
         // One edit serves both calls, so it looks at the type_url to see which message the
         // parameter holds. For TRX it replaces the recipient and for the token the contract
         // address. The parameter is packed bytes, which is why it is parsed, changed and
         // serialised again.
         auto* any =
             r->mutable_transaction()->mutable_raw_data()->mutable_contract(0)->mutable_parameter();
         protocol::TransferContract transfer;
         protocol::TriggerSmartContract trigger;
         if (any->type_url().ends_with("TransferContract")) {
           ASSERT_TRUE(transfer.ParseFromString(any->value()));
           // 21 bytes that begin with 0x41 have the length and prefix of a proper address, so the
           // reply can be refused only for differing from the request.
           transfer.set_to_address(std::string(21, '\x41'));
           any->set_value(transfer.SerializeAsString());
         } else {
           ASSERT_TRUE(trigger.ParseFromString(any->value()));
           trigger.set_contract_address(std::string(21, '\x41'));
           any->set_value(trigger.SerializeAsString());
         }
       },
       "bad transaction: the node built a different transfer than requested"},
  };
}

// Runs the builders over a real gRPC connection to an in-process node, started afresh for each
// test, so call counts and recorded requests begin at zero. The node has to be started before the
// client is opened, because the client needs its address. A failed ASSERT in SetUp keeps the test
// body from running.
class TronBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.start());
    node_.setHeight(5000);
    auto client = openTronClient(node_.address());
    ASSERT_TRUE(client);
    client_ = *client;
  }
  // Declared before client_ so that it is destroyed after it: the fixture lets go of its client
  // while the node still exists.
  FakeTronNode node_;
  std::shared_ptr<TronClient> client_;
};

TEST_F(TronBuilderTest, Trx) {
  auto built = buildTransferTrx(*client_, kFrom, kTo, BigInt(1000000));
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_EQ(node_.transfers().size(), 1u);
  const auto sent = node_.transfers()[0];
  EXPECT_EQ(hexEncode(sent.owner_address()), "411111111111111111111111111111111111111111");
  EXPECT_EQ(hexEncode(sent.to_address()), "412222222222222222222222222222222222222222");
  EXPECT_EQ(sent.amount(), 1000000);
  // The fake node hashes the returned transaction again, so this holds only if the builder changed
  // nothing that the txid covers.
  EXPECT_EQ(built->txid(), FakeTronNode::txidOf(built->transaction()));
  EXPECT_EQ(built->transaction().raw_data().fee_limit(), 0);
}

// Both tokens share the call data and the fee limit and differ in the contract address alone.
TEST_F(TronBuilderTest, TokensUseTheirContractAndTheFeeLimit) {
  struct Case {
    std::string coin;
    std::string contractHex;
  } cases[] = {{"usdt", "41a614f803b6fd780986a42c78ec9c7f77e6ded13c"},
               {"usdc", "413487b63d30b5b2c87fb7ffa8bcfade38eaac1abe"}};
  for (const auto& c : cases) {
    // This amount needs 97 bits, so it would be cut short if it passed through a 64-bit integer.
    // In hex it is 18ee90ff6c373e0ee4e3f0ad2, which must appear at the right end of the 32-byte
    // amount word.
    BigInt amount = *parseDecimal("123456789012345678901234567890");
    auto built = c.coin == "usdt" ? buildTransferUsdtOfTron(*client_, kFrom, kTo, amount)
                                  : buildTransferUsdcOfTron(*client_, kFrom, kTo, amount);
    ASSERT_TRUE(built) << c.coin << ": " << built.error().message();
    // The node keeps the requests of earlier rounds, so the last one belongs to this coin.
    const auto sent = node_.triggers().back();
    EXPECT_EQ(hexEncode(sent.contract_address()), c.contractHex) << c.coin;
    EXPECT_EQ(hexEncode(sent.data()),
              "a9059cbb0000000000000000000000002222222222222222222222222222222222222222"
              "00000000000000000000000000000000000000018ee90ff6c373e0ee4e3f0ad2")
        << c.coin;
    const auto& raw = built->transaction().raw_data();
    EXPECT_EQ(raw.fee_limit(), kTokenFeeLimit);
    Hash32 want = sha256(raw.SerializeAsString());
    EXPECT_EQ(built->txid(), std::string(want.begin(), want.end())) << c.coin;
    // The node's own id was for the raw_data without the fee limit.
    auto withoutFee = built->transaction();
    withoutFee.mutable_raw_data()->clear_fee_limit();
    EXPECT_NE(built->txid(), FakeTronNode::txidOf(withoutFee));
  }
}

// Sends every shaped reply through both builders and expects the same error text from each. The
// handlers hold `shape` by reference, so they are valid for their own round only; each round
// installs both again before it makes a call.
TEST_F(TronBuilderTest, NodeFailuresAndOddReplies) {
  for (const auto& shape : shapedReplies()) {
    node_.onCreateTransaction2([&](const auto& req, auto* reply) {
      FakeTronNode::buildTransfer(5000, req, reply);
      shape.edit(reply);
      return grpc::Status::OK;
    });
    node_.onTriggerContract([&](const auto& req, auto* reply) {
      FakeTronNode::buildTrigger(5000, req, reply);
      shape.edit(reply);
      return grpc::Status::OK;
    });
    auto trx = buildTransferTrx(*client_, kFrom, kTo, BigInt(10));
    ASSERT_FALSE(trx) << shape.name;
    EXPECT_EQ(trx.error().message(), shape.error) << shape.name;
    auto usdt = buildTransferUsdtOfTron(*client_, kFrom, kTo, BigInt(10));
    ASSERT_FALSE(usdt) << shape.name;
    EXPECT_EQ(usdt.error().message(), shape.error) << shape.name;
  }
}

// Everything but the txid is right, and the false one has the proper 32 bytes, so the refusal must
// come from comparing the hash and not from a length check. Signing such an id would sign
// something other than the transaction shown.
TEST_F(TronBuilderTest, TrxTxidThatIsNotTheRawDataHashIsRefused) {
  node_.onCreateTransaction2([](const auto& req, auto* reply) {
    FakeTronNode::buildTransfer(5000, req, reply);
    reply->set_txid(std::string(32, '\x07'));
    return grpc::Status::OK;
  });
  auto trx = buildTransferTrx(*client_, kFrom, kTo, BigInt(10));
  ASSERT_FALSE(trx);
  EXPECT_EQ(trx.error().message(),
            "bad transaction: the node's txid is not the SHA-256 of its raw_data");
}

// A failed call is reported as one line with the status code's name in camel case, so
// RESOURCE_EXHAUSTED reads ResourceExhausted. Both node methods must give the same text.
TEST_F(TronBuilderTest, CallFailurePassesTheStatusTextOn) {
  node_.failCalls(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "rate limited"));
  auto trx = buildTransferTrx(*client_, kFrom, kTo, BigInt(10));
  auto usdc = buildTransferUsdcOfTron(*client_, kFrom, kTo, BigInt(10));
  ASSERT_FALSE(trx);
  ASSERT_FALSE(usdc);
  EXPECT_EQ(trx.error().message(), "rpc error: code = ResourceExhausted desc = rate limited");
  EXPECT_EQ(usdc.error().message(), "rpc error: code = ResourceExhausted desc = rate limited");
}

// Tries the values on either side of each limit. TRX amounts travel in a signed 64-bit field, so
// 2^63 - 1 is the largest, while token amounts fill a 256-bit word, so 2^256 - 1 is. The check has
// to come before narrowing: cut to 256 bits, 2^256 + 1 would turn into a transfer of 1.
TEST_F(TronBuilderTest, AmountLimits) {
  const BigInt two63 = BigInt(1) << 63;
  const BigInt two256 = BigInt(1) << 256;
  struct Case {
    std::string coin;
    BigInt amount;
    std::string error;  // empty: built
  } cases[] = {
      {"trx", two63 - 1, ""},
      {"trx", 1, ""},
      {"trx", two63, "trx amount out of range: at most 9223372036854775807 sun"},
      {"trx", two256, "trx amount out of range: at most 9223372036854775807 sun"},
      {"trx", 0, "trx amount must be greater than zero"},
      {"trx", -5, "trx amount must be greater than zero"},
      {"usdt", two256 - 1, ""},
      {"usdt", two256, "token amount out of range: it does not fit in 256 bits"},
      {"usdc", two256 + 1, "token amount out of range: it does not fit in 256 bits"},
      {"usdc", 0, "token amount must be greater than zero"},
      {"usdt", -1, "token amount must be greater than zero"},
  };
  for (const auto& c : cases) {
    // Adds up both methods because the coin decides which one is called. The difference between
    // before and after then shows whether this case reached the node at all.
    int before = node_.calls(FakeTronNode::Method::CreateTransaction2) +
                 node_.calls(FakeTronNode::Method::TriggerContract);
    auto built = c.coin == "trx"    ? buildTransferTrx(*client_, kFrom, kTo, c.amount)
                 : c.coin == "usdt" ? buildTransferUsdtOfTron(*client_, kFrom, kTo, c.amount)
                                    : buildTransferUsdcOfTron(*client_, kFrom, kTo, c.amount);
    int after = node_.calls(FakeTronNode::Method::CreateTransaction2) +
                node_.calls(FakeTronNode::Method::TriggerContract);
    if (c.error.empty()) {
      ASSERT_TRUE(built) << c.coin << " " << c.amount << ": " << built.error().message();
      EXPECT_EQ(after, before + 1);
    } else {
      ASSERT_FALSE(built) << c.coin << " " << c.amount;
      EXPECT_EQ(built.error().message(), c.error);
      EXPECT_EQ(after, before) << "no node call for a refused amount";
    }
  }
  // Index 0 is the first accepted case of each kind, so the 2^63 - 1 TRX case and the 2^256 - 1
  // token case must stay ahead of the other accepted ones in the table.
  EXPECT_EQ(node_.transfers()[0].amount(), 9223372036854775807);
  // Skips the selector and the recipient word: 4 + 32 = 36 bytes, or 72 hex digits. The 64 digits
  // left are the amount.
  EXPECT_EQ(hexEncode(node_.triggers()[0].data()).substr(72), std::string(64, 'f'));
}

TEST_F(TronBuilderTest, BadAddressFailsBeforeAnyCall) {
  std::string broken = kTo;
  // Swaps the last character for another one of the Base58 alphabet; kTo ends in E, so it becomes
  // F. The text keeps its length and its characters stay legal, which leaves the checksum to catch
  // the change.
  broken.back() = broken.back() == 'E' ? 'F' : 'E';
  EXPECT_FALSE(buildTransferTrx(*client_, broken, kTo, BigInt(1)));
  EXPECT_FALSE(buildTransferTrx(*client_, kFrom, broken, BigInt(1)));
  EXPECT_FALSE(buildTransferUsdtOfTron(*client_, kFrom, broken, BigInt(1)));
  EXPECT_FALSE(buildTransferUsdcOfTron(*client_, broken, kTo, BigInt(1)));
  EXPECT_EQ(node_.calls(FakeTronNode::Method::CreateTransaction2), 0);
  EXPECT_EQ(node_.calls(FakeTronNode::Method::TriggerContract), 0);
}

// Separates two kinds of failure. A record in which the node refuses the transaction is still a
// successful result, so callers must look at result() and code() themselves; an error is returned
// when the call itself fails.
TEST_F(TronBuilderTest, BroadcastReturnsTheRecordWhateverItSays) {
  auto built = buildTransferTrx(*client_, kFrom, kTo, BigInt(1));
  ASSERT_TRUE(built);
  auto ok = broadcastTronTx(*client_, built->transaction());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->result());
  EXPECT_EQ(ok->code(), protocol::Return::SUCCESS);
  ASSERT_EQ(node_.broadcasts().size(), 1u);
  // The node must receive exactly the bytes that were passed in. The transaction is unsigned here,
  // and broadcastTronTx sends it on as it is.
  EXPECT_EQ(node_.broadcasts()[0].SerializeAsString(), built->transaction().SerializeAsString());

  node_.onBroadcastTransaction([](const auto&, protocol::Return* r) {
    r->set_code(protocol::Return::SIGERROR);
    r->set_message("validate signature error");
    return grpc::Status::OK;
  });
  auto refused = broadcastTronTx(*client_, built->transaction());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->result());
  EXPECT_EQ(refused->code(), protocol::Return::SIGERROR);
  // The message is a bytes field, so its JSON form is Base64 and not readable text. The false
  // result is left out.
  EXPECT_EQ(tronReturnText(*refused), R"({"code":1,"message":"dmFsaWRhdGUgc2lnbmF0dXJlIGVycm9y"})");

  // This failure takes effect even though a handler for the method is still installed from the
  // step before.
  node_.failMethod(FakeTronNode::Method::BroadcastTransaction,
                   grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  auto failed = broadcastTronTx(*client_, built->transaction());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rpc error: code = Unavailable desc = gone");
}

// The `ret` entry is kept as an unknown field and written back, so passing a node's transaction
// through Corvane loses nothing. The input has its fields in ascending order, 1, 2 and 5, which is
// why the output can equal it byte for byte.
TEST(TronExchange, MarshalUnmarshalKeepsUnknownFields) {
  auto tx = unmarshalJTronTx(kTrxSignedWithRet);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(hexEncode(tx->raw_data().SerializeAsString()), kTrxRaw);
  ASSERT_EQ(tx->signature_size(), 1);
  EXPECT_EQ(tx->signature(0).size(), 65u);
  EXPECT_FALSE(tx->GetReflection()->GetUnknownFields(*tx).empty());
  auto again = marshalJTronTx(*tx);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kTrxSignedWithRet);

  std::string upper(kTrxSignedWithRet);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. Upper-case hex is accepted on input, but the output is lower case again.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto fromUpper = unmarshalJTronTx(upper);
  ASSERT_TRUE(fromUpper);
  EXPECT_EQ(*marshalJTronTx(*fromUpper), kTrxSignedWithRet);
}

TEST(TronExchange, RoundTripOfABuiltTransaction) {
  // The initialisation copies the transaction out of the temporary reply, which is gone at the end
  // of this statement. The txid is not part of the exchange text, so it is left empty.
  protocol::Transaction tx = replyWithRaw(kUsdtRawWithFee, "").transaction();
  auto text = marshalJTronTx(tx);
  ASSERT_TRUE(text);
  // The length varint d301 is 0x53 + 1 * 128 = 211 bytes of raw_data.
  EXPECT_EQ(*text, "0ad301" + std::string(kUsdtRawWithFee));
  auto back = unmarshalJTronTx(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SerializeAsString(), tx.SerializeAsString());
  EXPECT_EQ(*marshalJTronTx(*back), *text);
}

// Covers both layers that can fail. "0", "zz", "0x0a00" and "0a 00" are not plain hex. "0a05" and
// "0a0212" decode but promise more bytes than follow, and "0a02ffff" has the right length around a
// broken raw_data. "2a021801" holds nothing but an undeclared field and is accepted.
TEST(TronExchange, UnmarshalInputs) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},          {"0a00", true},    {"0A00", true},    {"0", false},       {"0a0", false},
      {"zz", false},       {"0x0a00", false}, {"0a 00", false},  {"0a05", false},    {"ff", false},
      {"0a02ffff", false}, {"12", false},     {"0a0212", false}, {"2a021801", true},
  };
  for (const auto& c : cases) {
    auto tx = unmarshalJTronTx(c.text);
    EXPECT_EQ(tx.has_value(), c.ok) << "'" << c.text << "'";
    if (!tx) {
      EXPECT_FALSE(tx.error().message().empty());
    }
  }
  // An empty text is a valid encoding of an empty message, so callers cannot count on an error for
  // it.
  auto empty = unmarshalJTronTx("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ByteSizeLong(), 0u);
}

// The hash text is 0x and lower-case hex of whatever bytes come in: 32 bytes give 2 + 64 = 66
// characters, and an empty hash gives a bare 0x instead of an error.
TEST(TronExchange, HashText) {
  EXPECT_EQ(tronTxHashText(""), "0x");
  EXPECT_EQ(tronTxHashText(unhex(kTrxTxid)), "0x" + std::string(kTrxTxid));
  EXPECT_EQ(tronTxHashText(unhex(kTrxTxid)).size(), 66u);
  EXPECT_EQ(tronTxHashText(std::string("\xAB\x01", 2)), "0xab01");
}

// Fields at their default value are left out, so an all-default record prints as {}. Messages of
// one, two and three bytes cover the three Base64 paddings, and the case with 0xff and a zero byte
// shows that the message need not be valid text.
TEST(TronReturnText, Records) {
  auto record = [](bool result, int code, std::string message) {
    protocol::Return r;
    r.set_result(result);
    // The cast lets the table hold numbers that have no enum name. Codes are printed as numbers,
    // so 99 comes out as 99.
    r.set_code(static_cast<protocol::Return::response_code>(code));
    r.set_message(std::move(message));
    return r;
  };
  struct Case {
    protocol::Return record;
    std::string text;
  } cases[] = {
      {record(false, 0, ""), "{}"},
      {record(false, 3, ""), R"({"code":3})"},
      {record(true, 20, "boom"), R"({"result":true,"code":20,"message":"Ym9vbQ=="})"},
      {record(true, 0, ""), R"({"result":true})"},
      {record(false, 0, "a"), R"({"message":"YQ=="})"},
      {record(false, 0, "ab"), R"({"message":"YWI="})"},
      {record(false, 0, "abc"), R"({"message":"YWJj"})"},
      {record(false, 5, std::string("\xff\xfe\x00", 3)), R"({"code":5,"message":"//4A"})"},
      {record(false, 8, "Transaction expired"),
       R"({"code":8,"message":"VHJhbnNhY3Rpb24gZXhwaXJlZA=="})"},
      {record(false, 99, ""), R"({"code":99})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tronReturnText(c.record), c.text);
}

// The signer's answer is accepted only if its raw_data is what was sent out. The accepted example
// carries a patterned 65-byte signature and an extra `ret` field, so this check looks at a
// signature's length, not at whose key made it, and ignores additions outside raw_data.
TEST(CheckSignedTronTx, SignedRawDataMustBeTheUnsignedBytes) {
  auto unsignedTx = unmarshalJTronTx("0a8501" + std::string(kTrxRaw));
  ASSERT_TRUE(unsignedTx);
  auto good = unmarshalJTronTx(kTrxSignedWithRet);
  ASSERT_TRUE(good);
  EXPECT_TRUE(checkSignedTronTx(*unsignedTx, *good));

  struct Case {
    std::string name;
    std::function<void(protocol::Transaction*)> edit;
    std::string error;
  } cases[] = {
      {"no signature", [](auto* t) { t->clear_signature(); },
       "signed transaction carries no signature"},
      {"short signature", [](auto* t) { t->set_signature(0, std::string(64, 'x')); },
       "signed transaction: signature 0 is 64 bytes, want 65"},
      {"second signature empty", [](auto* t) { t->add_signature(""); },
       "signed transaction: signature 1 is 0 bytes, want 65"},
      {"no raw_data", [](auto* t) { t->clear_raw_data(); }, "signed transaction has no raw_data"},
      {"expiration moved",
       [](auto* t) { t->mutable_raw_data()->set_expiration(t->raw_data().expiration() + 1); },
       "signed transaction differs from the one sent for signing"},
      {"fee limit added", [](auto* t) { t->mutable_raw_data()->set_fee_limit(1); },
       "signed transaction differs from the one sent for signing"},
      {"amount changed",
       [](auto* t) {
         // The amount sits inside the packed parameter, so it has to be parsed, changed and packed
         // again. The result is a well-formed transfer of ten times the amount, which only the
         // comparison with the unsigned transaction can expose.
         protocol::TransferContract c;
         ASSERT_TRUE(c.ParseFromString(t->raw_data().contract(0).parameter().value()));
         c.set_amount(c.amount() * 10);
         t->mutable_raw_data()->mutable_contract(0)->mutable_parameter()->set_value(
             c.SerializeAsString());
       },
       "signed transaction differs from the one sent for signing"},
      {"unknown field inside raw_data",
       [](auto* t) {
         // Every declared field still matches here, so comparing them one by one would find no
         // difference. The added field does change the serialised bytes, and with them the hash
         // that was signed.
         t->mutable_raw_data()
             ->GetReflection()
             ->MutableUnknownFields(t->mutable_raw_data())
             ->AddVarint(99, 1);
       },
       "signed transaction differs from the one sent for signing"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy of the accepted transaction, so no edit carries over into the
    // next one.
    protocol::Transaction changed = *good;
    c.edit(&changed);
    auto status = checkSignedTronTx(*unsignedTx, changed);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace corvane::tron
