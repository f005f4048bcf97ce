/*
 * Simulates a small TRON chain in memory: it builds unsigned transfers, checks signed ones and
 * moves TRX and token balances. A caller gets a transaction from createTransaction or
 * triggerContract, signs its txid and hands it to broadcast, which repeats the checks and applies
 * it at once, while transactionInfo reports it only when the height reaches the next block. Block
 * ids are computed from the height alone, so no blocks are stored. mu_ guards the height, head
 * time, balances and transaction records; options_ and the clock offset are read without it.
 */
#include "devnode_chain.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "chain/erc20.h"
#include "chain/tron/address.h"
#include "common/hex.h"
#include "common/secp256k1.h"

namespace corvane::tron::devnode {
namespace {

using protocol::Return;
using Code = protocol::Return::response_code;

// Written into built contracts and compared exactly on broadcast, so the two uses must stay in
// step; the same message under another URL prefix is refused.
constexpr std::string_view kTransferUrl = "type.googleapis.com/protocol.TransferContract";
constexpr std::string_view kTriggerUrl = "type.googleapis.com/protocol.TriggerSmartContract";
using chain::kErc20TransferSelector;
constexpr std::size_t kTransferDataSize = chain::kErc20TransferCallSize;

Bytes bytesOf(const std::string& s) { return toBytes(s); }

bool validAddress(const std::string& a) {
  return a.size() == 21 && static_cast<std::uint8_t>(a[0]) == kAddressPrefix;
}

std::string text(const std::string& address21) { return addressText(bytesOf(address21)); }
std::string text(const Bytes& address21) { return addressText(address21); }

Return refusal(Code code, std::string message) {
  Return r;
  r.set_result(false);
  r.set_code(code);
  r.set_message(std::move(message));
  return r;
}

protocol::TransactionExtention refusedBuild(std::string message) {
  protocol::TransactionExtention ext;
  *ext.mutable_result() = refusal(Return::CONTRACT_VALIDATE_ERROR, std::move(message));
  return ext;
}

std::array<std::uint8_t, 8> bigEndian8(std::int64_t v) {
  std::array<std::uint8_t, 8> out{};
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(u & 0xff);
    u >>= 8;
  }
  return out;
}

// Only raw_data is hashed, so adding a signature leaves the id unchanged, and one raw_data signed
// twice counts as the same transaction.
Hash32 txidOf(const protocol::Transaction::raw& raw) { return sha256(raw.SerializeAsString()); }

}  // namespace

std::string returnText(const protocol::Return& r) {
  return fmt::format("{}: {}", protocol::Return::response_code_Name(r.code()), r.message());
}

Result<std::unique_ptr<Chain>> Chain::create(ChainOptions options) {
  if (options.startHeight < 0) return fail("the start height must not be negative");
  for (const auto& t : options.tokens) {
    if (t.address.size() != 21 || t.address[0] != kAddressPrefix) {
      return fail(fmt::format("token {}: not a 21-byte TRON address", t.symbol));
    }
  }
  for (const auto& entry : options.genesis.tokens) {
    const Bytes& contract = entry.first;
    bool known = std::any_of(options.tokens.begin(), options.tokens.end(),
                             [&](const Token& t) { return t.address == contract; });
    if (!known) {
      return fail(fmt::format("token balances given for {}, which is not a configured token",
                              addressText(contract)));
    }
  }
  return std::unique_ptr<Chain>(new Chain(std::move(options)));
}

// The parameter has been moved from once options_ is set, so the other members read options_,
// which must be declared before them. The balances are copies; options_.genesis keeps the starting
// state.
Chain::Chain(ChainOptions options)
    : options_(std::move(options)),
      height_(options_.startHeight),
      trx_(options_.genesis.trx),
      tokens_(options_.genesis.tokens) {
  headTimeMs_ = nowMs();
}

std::int64_t Chain::nowMs() const {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return now + clockOffsetMs_.load();
}

// Expiry checks see the new time at once, but headTimeMs_ keeps its value until the next
// produceBlock or setHeight, so a transaction built in between still counts its expiration from
// the old head time.
void Chain::advanceClock(std::chrono::milliseconds by) { clockOffsetMs_ += by.count(); }

std::int64_t Chain::height() const {
  std::lock_guard lock(mu_);
  return height_;
}

// The height may also go down: a transaction in a later block then disappears from transactionInfo
// until the height reaches that block again. Negative values become 0.
void Chain::setHeight(std::int64_t height) {
  std::lock_guard lock(mu_);
  height_ = std::max<std::int64_t>(height, 0);
  headTimeMs_ = nowMs();
}

void Chain::produceBlock() {
  std::lock_guard lock(mu_);
  if (height_ < std::numeric_limits<std::int64_t>::max()) ++height_;
  headTimeMs_ = nowMs();
}

std::int64_t Chain::headBlockTimeMs() const {
  std::lock_guard lock(mu_);
  return headTimeMs_;
}

protocol::BlockExtention Chain::nowBlock() const {
  std::lock_guard lock(mu_);
  protocol::BlockExtention b;
  b.mutable_block_header()->mutable_raw_data()->set_number(height_);
  b.mutable_block_header()->mutable_raw_data()->set_timestamp(headTimeMs_);
  auto id = blockId(height_);
  b.set_blockid(std::string(id.begin(), id.end()));
  return b;
}

// An unknown id and an accepted transaction whose block is not yet reached both give an empty
// message. One accepted at height 100 is assigned block 101, so it appears once the height is 101.
protocol::TransactionInfo Chain::transactionInfo(const Bytes& txid) const {
  std::lock_guard lock(mu_);
  protocol::TransactionInfo info;
  auto it = blockOf_.find(txid);
  if (it == blockOf_.end() || it->second > height_) return info;
  info.set_id(std::string(txid.begin(), txid.end()));
  info.set_blocknumber(it->second);
  info.set_result(protocol::TransactionInfo::SUCESS);
  return info;
}

// The id is the height in 8 big-endian bytes, followed by the last 24 bytes of a hash over a fixed
// text and the height. The same height gives the same id on every run, which lets broadcastLocked
// recompute a reference block's id instead of looking it up.
std::array<std::uint8_t, 32> Chain::blockId(std::int64_t height) const {
  auto be = bigEndian8(height);
  std::string seed = "corvane tron devnode block ";
  seed.append(reinterpret_cast<const char*>(be.data()), be.size());
  Hash32 h = sha256(seed);
  std::memcpy(h.data(), be.data(), be.size());
  return h;
}

protocol::NodeInfo Chain::nodeInfo() const {
  std::int64_t h = height();
  // The solidified block trails the head by 19 and stops at 0: height 100 gives 81, height 10
  // gives 0.
  std::int64_t solid = std::max<std::int64_t>(h - 19, 0);
  protocol::NodeInfo info;
  info.set_beginsyncnum(options_.startHeight);
  info.set_block(fmt::format("Num:{},ID:{}", h, hexEncode(blockId(h))));
  info.set_solidityblock(fmt::format("Num:{},ID:{}", solid, hexEncode(blockId(solid))));
  return info;
}

const Token* Chain::tokenAt(const Bytes& contract) const {
  for (const auto& t : options_.tokens) {
    if (t.address == contract) return &t;
  }
  return nullptr;
}

// An empty string means the contract passes. Only the message itself is examined, so no lock is
// needed; balances are left to the callers.
std::string Chain::checkTransfer(const protocol::TransferContract& c) const {
  if (!validAddress(c.owner_address())) return "Invalid ownerAddress!";
  if (!validAddress(c.to_address())) return "Invalid toAddress!";
  if (c.amount() <= 0) return "Amount must be greater than 0.";
  if (c.owner_address() == c.to_address()) return "Cannot transfer TRX to yourself.";
  return {};
}

// Checks the call and unpacks it into token, recipient and amount without looking at balances. The
// returned token pointer points into options_.tokens, so it must not outlive the Chain.
Result<Chain::TokenCall> Chain::checkTrigger(const protocol::TriggerSmartContract& c) const {
  if (!validAddress(c.owner_address())) return fail("Invalid ownerAddress!");
  if (!validAddress(c.contract_address())) return fail("Invalid contractAddress!");
  TokenCall call;
  call.token = tokenAt(bytesOf(c.contract_address()));
  if (call.token == nullptr) {
    return fail(fmt::format("No contract or not a smart contract: {}", text(c.contract_address())));
  }
  if (c.call_value() != 0 || c.call_token_value() != 0 || c.token_id() != 0) {
    return fail(
        fmt::format("{} is not payable: call_value, call_token_value and token_id must be 0",
                    call.token->symbol));
  }
  const std::string& data = c.data();
  // The size test must come first: the reads below go up to byte 68, for 4 selector bytes and two
  // 32-byte words.
  if (data.size() != kTransferDataSize ||
      std::memcmp(data.data(), kErc20TransferSelector.data(), 4) != 0) {
    return fail(
        fmt::format("unsupported call on {}: only transfer(address,uint256) (selector a9059cbb, "
                    "{} bytes of call data) is executed; got {} bytes",
                    call.token->symbol, kTransferDataSize, data.size()));
  }
  auto word = reinterpret_cast<const std::uint8_t*>(data.data()) + 4;
  // An ABI address fills the low 20 bytes of its word, so bytes 0 to 11 must be zero and bytes 12
  // to 31 are the account.
  if (std::any_of(word, word + 12, [](std::uint8_t b) { return b != 0; })) {
    return fail("transfer: the recipient word has non-zero high bytes");
  }
  call.to.push_back(kAddressPrefix);
  call.to.insert(call.to.end(), word + 12, word + 32);
  if (std::all_of(call.to.begin() + 1, call.to.end(), [](std::uint8_t b) { return b == 0; })) {
    return fail("transfer to the zero address");
  }
  call.amount = fromBigEndian({word + 32, 32});
  if (call.amount == 0) return fail("transfer amount must be greater than 0");
  return call;
}

// Wraps a checked contract in an unsigned transaction tied to the current head block. It takes mu_
// itself, so callers must have released it.
protocol::TransactionExtention Chain::build(protocol::Transaction::Contract contract) const {
  std::int64_t h;
  std::int64_t headTime;
  {
    std::lock_guard lock(mu_);
    h = height_;
    headTime = headTimeMs_;
  }
  auto id = blockId(h);
  protocol::TransactionExtention ext;
  auto& raw = *ext.mutable_transaction()->mutable_raw_data();
  // Bytes 6 and 7 of the id are the low 16 bits of the height, and bytes 8 to 15 come from the
  // hash; broadcastLocked checks both. At height 65538 the two height bytes are 0 and 2.
  raw.set_ref_block_bytes(reinterpret_cast<const char*>(id.data()) + 6, 2);
  raw.set_ref_block_hash(reinterpret_cast<const char*>(id.data()) + 8, 8);
  // Counted from the head block's time, not the current time, so a long pause between blocks
  // shortens the time left for signing.
  raw.set_expiration(headTime + options_.expirationWindow.count());
  raw.set_timestamp(nowMs());
  *raw.add_contract() = std::move(contract);
  auto txid = txidOf(raw);
  ext.set_txid(reinterpret_cast<const char*>(txid.data()), txid.size());
  ext.mutable_result()->set_result(true);
  return ext;
}

protocol::TransactionExtention Chain::createTransaction(const protocol::TransferContract& c) const {
  if (auto bad = checkTransfer(c); !bad.empty()) return refusedBuild(bad);
  {
    // Like a full node, building already validates the sender's balance; broadcast checks
    // it again against the state at that time.
    std::lock_guard lock(mu_);
    auto it = trx_.find(bytesOf(c.owner_address()));
    if (it == trx_.end()) return refusedBuild("Validate TransferContract error, no OwnerAccount.");
    if (it->second < c.amount()) {
      return refusedBuild("Validate TransferContract error, balance is not sufficient.");
    }
  }
  protocol::Transaction::Contract contract;
  contract.set_type(protocol::Transaction::Contract::TransferContract);
  contract.mutable_parameter()->set_type_url(std::string(kTransferUrl));
  contract.mutable_parameter()->set_value(c.SerializeAsString());
  return build(std::move(contract));
}

protocol::TransactionExtention Chain::triggerContract(
    const protocol::TriggerSmartContract& c) const {
  // Unlike createTransaction, no balance is looked at here: too small a token balance is refused
  // only by broadcast.
  auto call = checkTrigger(c);
  if (!call) return refusedBuild(call.error().message());
  protocol::Transaction::Contract contract;
  contract.set_type(protocol::Transaction::Contract::TriggerSmartContract);
  contract.mutable_parameter()->set_type_url(std::string(kTriggerUrl));
  contract.mutable_parameter()->set_value(c.SerializeAsString());
  return build(std::move(contract));
}

protocol::Return Chain::broadcast(const protocol::Transaction& tx) {
  Applied applied;
  protocol::Return r;
  {
    std::lock_guard lock(mu_);
    r = broadcastLocked(tx, applied);
  }
  // The hooks run after mu_ is released, so they may call Chain methods that lock it. Either hook
  // may be left empty.
  if (r.result()) {
    if (options_.onApplied) options_.onApplied(applied);
  } else if (options_.onRefused) {
    options_.onRefused(applied.txid, r);
  }
  return r;
}

// Runs with mu_ held by broadcast. The checks go from the envelope to the signature and then to
// the balances. Balances and records change only after the last check, so a refused transaction
// leaves them as they were, and its id may be sent again.
protocol::Return Chain::broadcastLocked(const protocol::Transaction& tx, Applied& applied) {
  const auto& raw = tx.raw_data();
  auto txid = txidOf(raw);
  // Set before the first check so that onRefused gets the id whatever the refusal.
  applied.txid.assign(txid.begin(), txid.end());

  if (auto size = tx.ByteSizeLong(); size > kMaxTransactionBytes) {
    return refusal(Return::TOO_BIG_TRANSACTION_ERROR,
                   fmt::format("Too big transaction, the size is {} bytes", size));
  }
  if (seen_.count(applied.txid) != 0) {
    return refusal(Return::DUP_TRANSACTION_ERROR, "Dup transaction.");
  }
  if (raw.contract_size() != 1) {
    return refusal(
        Return::CONTRACT_VALIDATE_ERROR,
        fmt::format("Contract size should be exactly 1, actual: {}", raw.contract_size()));
  }

  // The reference block must be one of the recent blocks of this chain.
  if (raw.ref_block_bytes().size() != 2 || raw.ref_block_hash().size() != 8) {
    return refusal(Return::TAPOS_ERROR,
                   "Tapos failed: ref_block_bytes must be 2 bytes and ref_block_hash 8 bytes");
  }
  std::int64_t ref = (static_cast<std::uint8_t>(raw.ref_block_bytes()[0]) << 8) |
                     static_cast<std::uint8_t>(raw.ref_block_bytes()[1]);
  // Counts back from the head by the difference between the low 16 bits of its height and ref.
  // With the head at 100, ref 98 is a distance of 2 and gives block 98. kTaposRange is added
  // before the remainder so that a ref above the head's low bits wraps to a far older block
  // instead of a future one; on a short chain that height is negative.
  std::int64_t refHeight = height_ - (((height_ & 0xffff) - ref + kTaposRange) % kTaposRange);
  if (refHeight < 0) {
    return refusal(Return::TAPOS_ERROR,
                   fmt::format("Tapos failed: no recent block with ref_block_bytes {}",
                               hexEncode(raw.ref_block_bytes())));
  }
  auto refId = blockId(refHeight);
  if (std::memcmp(refId.data() + 8, raw.ref_block_hash().data(), 8) != 0) {
    return refusal(Return::TAPOS_ERROR,
                   fmt::format("Tapos failed, different block hash: ref_block_hash {}, block {} "
                               "has id {}",
                               hexEncode(raw.ref_block_hash()), refHeight, hexEncode(refId)));
  }

  // One reading of the clock serves both limits and their messages. A transaction expiring exactly
  // now is already too late, while one exactly kMaxExpirationAheadMs ahead is still accepted.
  std::int64_t now = nowMs();
  if (raw.expiration() <= now) {
    return refusal(Return::TRANSACTION_EXPIRATION_ERROR,
                   fmt::format("Transaction expired: its expiration time is {}, but the node "
                               "time is {}",
                               raw.expiration(), now));
  }
  if (raw.expiration() > now + kMaxExpirationAheadMs) {
    return refusal(Return::TRANSACTION_EXPIRATION_ERROR,
                   fmt::format("Transaction expiration time is {}, but the maximum allowed is {}",
                               raw.expiration(), now + kMaxExpirationAheadMs));
  }

  // Decode the one contract to learn its owner.
  const auto& contract = raw.contract(0);
  protocol::TransferContract transfer;
  protocol::TriggerSmartContract trigger;
  // The owner is needed before the signature check, which compares the recovered signer with it.
  // The contract type and the parameter's URL must agree, and only the message for that type is
  // filled.
  std::string owner;
  switch (contract.type()) {
    case protocol::Transaction::Contract::TransferContract:
      if (contract.parameter().type_url() != kTransferUrl ||
          !transfer.ParseFromString(contract.parameter().value())) {
        return refusal(Return::CONTRACT_VALIDATE_ERROR,
                       "contract type error: the parameter is not a TransferContract");
      }
      owner = transfer.owner_address();
      break;
    case protocol::Transaction::Contract::TriggerSmartContract:
      if (contract.parameter().type_url() != kTriggerUrl ||
          !trigger.ParseFromString(contract.parameter().value())) {
        return refusal(Return::CONTRACT_VALIDATE_ERROR,
                       "contract type error: the parameter is not a TriggerSmartContract");
      }
      owner = trigger.owner_address();
      break;
    default:
      return refusal(
          Return::CONTRACT_VALIDATE_ERROR,
          fmt::format("contract type {} is not supported by the development node",
                      protocol::Transaction::Contract::ContractType_Name(contract.type())));
  }
  if (!validAddress(owner))
    return refusal(Return::CONTRACT_VALIDATE_ERROR, "Invalid ownerAddress!");

  // Default permissions: the owner's one key, threshold 1.
  if (contract.permission_id() != 0 && contract.permission_id() != 2) {
    return refusal(Return::SIGERROR,
                   fmt::format("Validate signature error: permission {} does not exist",
                               contract.permission_id()));
  }
  if (tx.signature_size() == 0) {
    return refusal(Return::SIGERROR, "Validate signature error: miss sig or contract");
  }
  if (tx.signature_size() > 1) {
    return refusal(Return::SIGERROR,
                   fmt::format("Validate signature error: signature count is {}, more than the "
                               "1 key of the owner permission",
                               tx.signature_size()));
  }
  const std::string& sig = tx.signature(0);
  if (sig.size() != 65) {
    return refusal(Return::SIGERROR,
                   fmt::format("Validate signature error: signature is {} bytes, want 65 "
                               "(r, s, v)",
                               sig.size()));
  }
  secp::Signature parsed;
  std::memcpy(parsed.r.data(), sig.data(), 32);
  std::memcpy(parsed.s.data(), sig.data() + 32, 32);
  int v = static_cast<std::uint8_t>(sig[64]);
  // Both forms of the recovery byte are taken: 27 and 28 become 0 and 1, while 0 and 1 stay as
  // they are. 29 becomes 2 and is refused, with the byte as received in the message.
  if (v >= 27) v -= 27;
  if (v != 0 && v != 1) {
    return refusal(Return::SIGERROR,
                   fmt::format("Validate signature error: bad recovery byte v = {}",
                               static_cast<std::uint8_t>(sig[64])));
  }
  parsed.recid = v;
  // Recovery yields a public key, not a yes or no: a signature over other bytes can still give
  // some key. The comparison with the owner below is what verifies the signature.
  auto pub = secp::recover(txid, parsed);
  if (!pub) {
    return refusal(Return::SIGERROR, "Validate signature error: " + pub.error().message());
  }
  auto a20 = secp::addressOf(*pub);
  Bytes signer(21, kAddressPrefix);
  std::copy(a20.begin(), a20.end(), signer.begin() + 1);
  if (signer != bytesOf(owner)) {
    return refusal(Return::SIGERROR,
                   fmt::format("Validate signature error: {} is signed by {} but it is not "
                               "contained of permission.",
                               text(owner), text(signer)));
  }

  // The contract itself, against the state now.
  applied.from = bytesOf(owner);
  applied.feeLimit = raw.fee_limit();
  if (contract.type() == protocol::Transaction::Contract::TransferContract) {
    // Only the owner's form has been checked so far; the recipient and amount need it here because
    // a transaction need not come from createTransaction.
    if (auto bad = checkTransfer(transfer); !bad.empty()) {
      return refusal(Return::CONTRACT_VALIDATE_ERROR, bad);
    }
    auto from = trx_.find(applied.from);
    if (from == trx_.end()) {
      return refusal(Return::CONTRACT_VALIDATE_ERROR,
                     "Validate TransferContract error, no OwnerAccount.");
    }
    if (from->second < transfer.amount()) {
      return refusal(Return::CONTRACT_VALIDATE_ERROR,
                     fmt::format("Validate TransferContract error, balance is not sufficient: "
                                 "{} has {} sun, the transfer needs {}",
                                 text(owner), from->second, transfer.amount()));
    }
    applied.to = bytesOf(transfer.to_address());
    auto to = trx_.find(applied.to);
    // The amount is subtracted from the limit instead of added to the balance, because the sum
    // itself could overflow; the amount is positive by now.
    if (to != trx_.end() &&
        to->second > std::numeric_limits<std::int64_t>::max() - transfer.amount()) {
      return refusal(Return::CONTRACT_VALIDATE_ERROR, "long overflow");
    }
    // checkTransfer refused equal addresses, so these are two different accounts. A recipient not
    // yet in trx_ is created with 0 before the addition.
    from->second -= transfer.amount();
    trx_[applied.to] += transfer.amount();
    applied.coin = "trx";
    applied.amount = transfer.amount();
  } else {
    if (raw.fee_limit() < 0 || raw.fee_limit() > kMaxFeeLimit) {
      return refusal(Return::CONTRACT_VALIDATE_ERROR,
                     fmt::format("feeLimit must be >= 0 and <= {}", kMaxFeeLimit));
    }
    auto call = checkTrigger(trigger);
    if (!call) return refusal(Return::CONTRACT_VALIDATE_ERROR, call.error().message());
    auto& book = tokens_[call->token->address];
    auto balanceOf = [&](const Bytes& a) {
      auto it = book.find(a);
      return it == book.end() ? BigInt(0) : it->second;
    };
    BigInt held = balanceOf(applied.from);
    if (held < call->amount) {
      return refusal(Return::CONTRACT_VALIDATE_ERROR,
                     fmt::format("{} transfer amount exceeds balance: {} holds {}, the transfer "
                                 "needs {}",
                                 call->token->symbol, text(owner), held.str(), call->amount.str()));
    }
    // A transfer to oneself is exempt because the balance does not grow: holding 10 and sending 4,
    // the two lines below give 6 and then 10 again.
    if (call->to != applied.from && balanceOf(call->to) + call->amount > maxUint256()) {
      return refusal(
          Return::CONTRACT_VALIDATE_ERROR,
          fmt::format("{} transfer: the recipient's balance would overflow", call->token->symbol));
    }
    book[applied.from] -= call->amount;
    book[call->to] += call->amount;
    applied.coin = call->token->symbol;
    applied.to = call->to;
    applied.amount = call->amount;
  }
  seen_.insert(applied.txid);
  accepted_[applied.txid] = tx;
  applied_.push_back(applied);
  // The transaction belongs to the next block, so transactionInfo stays empty until the height
  // moves, although the balances have changed already.
  blockOf_[applied.txid] = height_ + 1;
  protocol::Return ok;
  ok.set_result(true);
  return ok;
}

Result<std::int64_t> Chain::trxBalance(std::string_view address) const {
  auto a = decodeAddress(address);
  if (!a) return a.error();
  std::lock_guard lock(mu_);
  auto it = trx_.find(*a);
  return it == trx_.end() ? 0 : it->second;
}

// A contract with no book and an account with no entry both read as 0; only an address that cannot
// be decoded is an error.
Result<BigInt> Chain::tokenBalance(std::string_view contract, std::string_view address) const {
  auto c = decodeAddress(contract);
  if (!c) return c.error();
  auto a = decodeAddress(address);
  if (!a) return a.error();
  std::lock_guard lock(mu_);
  auto book = tokens_.find(*c);
  if (book == tokens_.end()) return BigInt(0);
  auto it = book->second.find(*a);
  return it == book->second.end() ? BigInt(0) : it->second;
}

// Answers as soon as broadcast has accepted the transaction, before its block is reached; an
// unknown id gives an empty message.
protocol::Transaction Chain::transactionById(const Bytes& txid) const {
  std::lock_guard lock(mu_);
  auto it = accepted_.find(txid);
  return it == accepted_.end() ? protocol::Transaction() : it->second;
}

// Returns a copy in order of acceptance, so later broadcasts do not change what the caller holds.
std::vector<Applied> Chain::applied() const {
  std::lock_guard lock(mu_);
  return applied_;
}

}  // namespace corvane::tron::devnode
