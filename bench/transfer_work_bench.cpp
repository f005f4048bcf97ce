// The CPU work of one transfer outside the peers: the request checks, the exchange text
// both ways, the check of what the signer returned, and its log entry.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "chain/eth/builder.h"
#include "chain/eth/exchange.h"
#include "chain/tron/builder.h"
#include "common/secp256k1.h"
#include "keys.h"
#include "log/log.h"
#include "transfer/checks.h"

namespace corvane {
namespace {

// A token transfer: the transaction goes to the USDT contract, while the recipient and the amount
// (1'000'000 units, 1 USDT at six decimals) are inside the call data. The fees are in wei, a tip
// of 2 gwei under a cap of 22 gwei.
eth::EthTx sampleTx() {
  eth::EthTx tx;
  tx.nonce = 7;
  tx.maxPriorityFeePerGas = BigInt(2'000'000'000);
  tx.maxFeePerGas = BigInt(22'000'000'000);
  tx.gas = 65000;
  tx.to = eth::ethUsdt;
  tx.data = *eth::packTransfer(eth::lenientAddress("00112233445566778899aabbccddeeff00112233"),
                               BigInt(1'000'000));
  return tx;
}

void BM_CheckRequest(benchmark::State& state) {
  ::service::TransferRequest base;
  base.set_network("eth");
  base.set_coin("usdt");
  base.set_from("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266");
  base.set_to("0xdac17f958d2ee523a2206206994597c13d831ec7");
  base.set_amount("1000000");
  for (auto _ : state) {
    // A fresh copy each pass, so nothing the check may write into the request carries over to the
    // next one. The cost of the copy is part of the measured time.
    auto req = base;
    auto checked = transfer::checkRequest(req);
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_CheckRequest);

void BM_FormatTron(benchmark::State& state) {
  for (auto _ : state) {
    auto r = transfer::format(chain::Network::Tron, "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t");
    // Keeps the compiler from dropping the call because its result is otherwise unused.
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_FormatTron);

// One pass is both directions, writing the text and reading it back, so the figure is their sum.
void BM_EthExchangeRoundTrip(benchmark::State& state) {
  auto tx = sampleTx();
  for (auto _ : state) {
    auto text = eth::marshalJEthTx(tx);
    auto back = eth::unmarshalJEthTx(*text);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_EthExchangeRoundTrip);

// Signing and deriving the sender happen before the loop, so only the comparison of the signed
// transaction with the requested one is timed.
void BM_CheckSignedEthTx(benchmark::State& state) {
  auto tx = sampleTx();
  keys::PrivateKey key{};
  // Makes the key the number 1 in big-endian form, the smallest private key secp256k1 allows.
  key[31] = 1;
  auto sig = *keys::sign(eth::signingHash(tx), key);
  auto signedTx = tx;
  // The recovery id goes in unchanged, without the 27 or chain-id offset of legacy transactions,
  // as a typed fee-market transaction carries just the parity.
  signedTx.v = sig.recid;
  signedTx.r = fromBigEndian(sig.r);
  signedTx.s = fromBigEndian(sig.s);
  // Derived from the same key that signed; with another address the benchmark would time a refusal
  // instead of a full pass.
  auto sender = secp::addressOf(*keys::publicKeyOf(key));
  for (auto _ : state) {
    auto ok = eth::checkSignedEthTx(tx, signedTx, sender);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_CheckSignedEthTx);

void BM_TronExchangeRoundTrip(benchmark::State& state) {
  protocol::Transaction tx;
  auto* raw = tx.mutable_raw_data();
  raw->set_ref_block_bytes(std::string("\x12\x34", 2));
  raw->set_ref_block_hash(std::string(8, '\x55'));
  // In milliseconds, 60'000 after the timestamp below, the same span the benchmark's TRON node
  // gives.
  raw->set_expiration(1'700'000'060'000);
  raw->set_timestamp(1'700'000'000'000);
  raw->set_fee_limit(tron::kTokenFeeLimit);
  auto* c = raw->add_contract();
  c->set_type(protocol::Transaction::Contract::TriggerSmartContract);
  c->mutable_parameter()->set_type_url("type.googleapis.com/protocol.TriggerSmartContract");
  // Filler of 100 bytes, not a serialized contract: it only gives the parameter a size to carry
  // through the text.
  c->mutable_parameter()->set_value(std::string(100, '\x01'));
  for (auto _ : state) {
    auto text = tron::marshalJTronTx(tx);
    auto back = tron::unmarshalJTronTx(*text);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_TronExchangeRoundTrip);

// The entry each transfer writes, with the fields it carries; standard error goes to
// /dev/null meanwhile.
void BM_TransferLogEntry(benchmark::State& state) {
  // Built once outside the loop, so the figure is for writing the entry and not for making its
  // strings.
  const log::Fields fields = {
      {"id", "bench-1797857083837526"},
      {"network", "eth"},
      {"coin", "eth"},
      {"from", "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"},
      {"to", "0x70997970C51812dc3A010C7d01b50e0d17dc79C8"},
      {"amount", "1797857083837526"},
      {"txhash", "0x1e0a6bd0c0f4ad0e5ba1cb4b0a2e8f26e5a5ab1b0c1e1e6f6d8b2d0e4e2a6c3b1"}};
  // Keeps a second descriptor for the real standard error, as the dup2 below replaces descriptor 2
  // itself. Formatting and the write call are still timed, but not a terminal or a pipe.
  const int saved = dup(STDERR_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, STDERR_FILENO);
  for (auto _ : state) log::info(log::serverLog(), "send transaction to chain", fields);
  // Restore before closing saved, which is the only way back to the real standard error. Both
  // extra descriptors are then closed because the library may call this function several times
  // while it settles the iteration count, and each call would otherwise leave two open.
  dup2(saved, STDERR_FILENO);
  close(null);
  close(saved);
}
BENCHMARK(BM_TransferLogEntry);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
