// corvane-tron-devnode: a development TRON full node of the four Wallet calls Corvane uses.
// For tests and demos only: no consensus, no fees, no persistence.

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "chain/tron/address.h"
#include "common/hex.h"
#include "devnode.h"

namespace dn = corvane::tron::devnode;

namespace {

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

int die(const std::string& message) {
  std::cerr << "ERROR: " << message << "\n\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Signals are taken by sigwait below; block them before any thread exists.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App app{
      "corvane-tron-devnode: a DEVELOPMENT-ONLY TRON node serving the Wallet calls "
      "GetNodeInfo, CreateTransaction2, TriggerContract and BroadcastTransaction for tests "
      "and demos. It is not a TRON node: no network, no consensus, no fees, state only in "
      "memory. Never point a production Corvane at it."};
  std::string listen = "127.0.0.1:50051";
  long long intervalMs = 3000;
  long long startHeight = 1;
  long long expirationMs = 60000;
  std::string balancesFile;
  std::vector<std::string> balances, tokenBalances, tokens;
  app.add_option("--listen", listen, "HOST:PORT to serve on; port 0 picks a free port")
      ->capture_default_str();
  app.add_option("--block-interval-ms", intervalMs, "one block per interval; 0 stops the timer")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--start-height", startHeight, "height of the first head block")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--expiration-ms", expirationMs,
                 "expiration of a built transaction after its reference block")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--balances", balancesFile,
                 "JSON file of starting balances: {\"trx\": {\"T...\": \"SUN\"}, "
                 "\"tokens\": {\"CONTRACT\": {\"T...\": \"AMOUNT\"}}}");
  app.add_option("--balance", balances, "starting TRX balance ADDRESS=SUN (repeatable)");
  app.add_option("--token-balance", tokenBalances,
                 "starting token balance CONTRACT:ADDRESS=AMOUNT (repeatable)");
  app.add_option("--token", tokens,
                 "another TRC-20 contract SYMBOL=CONTRACT (repeatable; usdt "
                 "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t and usdc "
                 "TEkxiTehnzSmSe2XqrBj4w32RUN966rdz8 are always there)");
  app.footer(
      "Prints \"listening on HOST:PORT\" when ready, then one line per broadcast:\n"
      "  applied <txid> <from> -> <to> <amount> <coin>\n"
      "  refused <txid> <CODE>: <message>");
  CLI11_PARSE(app, argc, argv);

  dn::NodeOptions options;
  options.listen = listen;
  options.blockInterval = std::chrono::milliseconds(intervalMs);
  options.chain.startHeight = startHeight;
  options.chain.expirationWindow = std::chrono::milliseconds(expirationMs);
  if (!balancesFile.empty()) {
    std::ifstream in(balancesFile);
    if (!in) return die("cannot read the balances file " + balancesFile);
    std::stringstream text;
    text << in.rdbuf();
    auto g = dn::parseGenesisJson(text.str());
    if (!g) return die(g.error().message());
    options.chain.genesis = std::move(*g);
  }
  for (const auto& b : balances) {
    if (auto s = dn::addBalanceFlag(options.chain.genesis, b); !s) return die(s.error().message());
  }
  for (const auto& b : tokenBalances) {
    if (auto s = dn::addTokenBalanceFlag(options.chain.genesis, b); !s) {
      return die(s.error().message());
    }
  }
  for (const auto& t : tokens) {
    auto token = dn::parseTokenFlag(t);
    if (!token) return die(token.error().message());
    options.chain.tokens.push_back(std::move(*token));
  }
  options.chain.onApplied = [](const dn::Applied& a) {
    say("applied " + corvane::hexEncode(a.txid) + " " + corvane::tron::addressText(a.from) +
        " -> " + corvane::tron::addressText(a.to) + " " + a.amount.str() + " " + a.coin);
  };
  options.chain.onRefused = [](const corvane::Bytes& txid, const protocol::Return& r) {
    say("refused " + corvane::hexEncode(txid) + " " + dn::returnText(r));
  };

  auto node = dn::DevNode::start(std::move(options));
  if (!node) return die(node.error().message());
  say("listening on " + (*node)->address());

  int sig = 0;
  sigwait(&signals, &sig);
  (*node)->stop();
  return 0;
}
