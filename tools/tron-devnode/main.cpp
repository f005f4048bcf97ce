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

// Guards standard output and, in main, the `chain` pointer that the onApplied callback reads. It
// is not recursive, so code that already holds it must write to std::cout directly instead of
// calling say.
std::mutex outMu;

void say(const std::string& line) {
  // Held through the flush, so lines from different threads never mix and a reader on a pipe sees
  // each one at once.
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

// "balance <address> <amount> <coin>", as the chain holds it now; the symbol names the
// coin as in the "applied" lines.
std::string balanceLine(const dn::Chain& chain, const std::vector<dn::Token>& tokens,
                        const corvane::Bytes& account, const std::string& coin) {
  std::string address = corvane::tron::addressText(account);
  // Stays "?" when the lookup fails or no token carries the symbol, so a balance line is printed
  // either way.
  std::string amount = "?";
  if (coin == "trx") {
    if (auto b = chain.trxBalance(address)) amount = std::to_string(*b);
  } else {
    for (const auto& t : tokens) {
      if (t.symbol != coin) continue;
      // The chain's read-only views take addresses as text, so the stored contract bytes are
      // encoded again here.
      if (auto b = chain.tokenBalance(corvane::tron::addressText(t.address), address)) {
        amount = b->str();
      }
    }
  }
  return "balance " + address + " " + amount + " " + coin;
}

// Returns the exit code instead of calling exit, so `return die(...)` in main still runs the
// destructors of its locals. It writes to std::cerr without taking outMu, which lets main call it
// while holding that lock.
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
  // Threads started later inherit this mask. Without it, a signal delivered to one of them would
  // end the process by its default action before the orderly stop. A signal that arrives during
  // startup stays pending until sigwait.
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
                 "a TRC-20 contract SYMBOL=CONTRACT (repeatable): usdt and usdc are at "
                 "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t and TEkxiTehnzSmSe2XqrBj4w32RUN966rdz8 "
                 "unless given here (as on a testnet); another symbol adds a token");
  bool printBalances = false;
  app.add_flag("--print-balances", printBalances,
               "print the starting balances after \"listening on\", and the sender's and "
               "recipient's balances after each applied transfer");
  app.footer(
      "Prints \"listening on HOST:PORT\" when ready, then one line per broadcast:\n"
      "  applied <txid> <from> -> <to> <amount> <coin>\n"
      "  refused <txid> <CODE>: <message>\n"
      "With --print-balances also lines of\n"
      "  balance <address> <amount> <coin>");
  // The macro returns from main by itself on a parse error and after printing --help.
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
  // Applied after the file so that flags win: with 100 in the file for an account, --balance
  // ADDRESS=5 starts it at 5. Among repeated flags for one account the last one counts.
  for (const auto& b : balances) {
    if (auto s = dn::addBalanceFlag(options.chain.genesis, b); !s) return die(s.error().message());
  }
  for (const auto& b : tokenBalances) {
    if (auto s = dn::addTokenBalanceFlag(options.chain.genesis, b); !s) {
      return die(s.error().message());
    }
  }
  // Taken in command-line order, on top of the default usdt and usdc. Token balances are keyed by
  // contract address, not symbol, so moving a symbol here does not carry along balances given for
  // its former contract; Chain::create refuses balances on a contract that is no longer
  // configured.
  for (const auto& t : tokens) {
    if (auto s = dn::addTokenFlag(options.chain.tokens, t); !s) return die(s.error().message());
  }
  // Set (under outMu) once the node serves; a transfer applied before that waits in say's
  // lock, so its balance lines are never skipped.
  std::unique_ptr<dn::DevNode> running;
  const dn::Chain* chain = nullptr;
  // Copies, because `options` is moved into DevNode::start below while the starting balance lines
  // and the onApplied callback still need both.
  const dn::Genesis genesis = options.chain.genesis;
  const std::vector<dn::Token> knownTokens = options.chain.tokens;
  // Captures main's locals by reference, so it must not run after they are gone. One lock covers
  // the whole group, keeping the balance lines next to their transfer. The balances are read at
  // print time, so with two transfers close together the first group may already show the effect
  // of the second. Reading the chain from here relies on the callback being called outside the
  // chain's own lock.
  options.chain.onApplied = [&](const dn::Applied& a) {
    std::lock_guard lock(outMu);
    std::cout << "applied " << corvane::hexEncode(a.txid) << " "
              << corvane::tron::addressText(a.from) << " -> " << corvane::tron::addressText(a.to)
              << " " << a.amount.str() << " " << a.coin << "\n";
    if (printBalances && chain != nullptr) {
      std::cout << balanceLine(*chain, knownTokens, a.from, a.coin) << "\n"
                << balanceLine(*chain, knownTokens, a.to, a.coin) << "\n";
    }
    std::cout << std::flush;
  };
  options.chain.onRefused = [](const corvane::Bytes& txid, const protocol::Return& r) {
    say("refused " + corvane::hexEncode(txid) + " " + dn::returnText(r));
  };

  {
    // Held from before the node starts until the starting balances are out, so "listening on"
    // comes before any applied or refused line. Callbacks on other threads wait here meanwhile;
    // start must not call one on this thread, which would block on itself.
    std::lock_guard lock(outMu);
    auto node = dn::DevNode::start(std::move(options));
    if (!node) return die(node.error().message());
    running = std::move(*node);
    chain = &running->chain();
    std::cout << "listening on " << running->address() << "\n";
    if (printBalances) {
      // The genesis copy only supplies the accounts to list; the amounts come from the live chain,
      // so a transfer accepted since the start is already included.
      for (const auto& [account, sun] : genesis.trx) {
        std::cout << balanceLine(*chain, knownTokens, account, "trx") << "\n";
      }
      for (const auto& [contract, book] : genesis.tokens) {
        // Finds the symbol for the contract, since balanceLine looks tokens up by symbol while the
        // genesis is keyed by address.
        for (const auto& t : knownTokens) {
          if (t.address != contract) continue;
          for (const auto& [account, amount] : book) {
            std::cout << balanceLine(*chain, knownTokens, account, t.symbol) << "\n";
          }
        }
      }
    }
    std::cout << std::flush;
  }

  int sig = 0;
  // The main thread waits here for the rest of the run; the signals blocked at the top are
  // consumed by this call rather than by a handler.
  sigwait(&signals, &sig);
  // Stopped explicitly instead of leaving it to the destructor: `chain` and `knownTokens`, which
  // onApplied refers to, are declared after `running` and so are destroyed before it.
  running->stop();
  return 0;
}
