// corvane-devsigner: a development signer that speaks the Sealwright protocol. For
// development and tests only: its keystore holds unencrypted seeds.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "hd.h"
#include "log/log.h"
#include "server.h"
#include "signer.h"

using namespace corvane;

// Runs in a fixed order: parse the options, open the keystore, do the import if asked, print the
// imported keys, then serve until the server ends. Failures after option parsing go to standard
// error with exit code 1.
int main(int argc, char** argv) {
  log::setAllLevels(log::Level::Info);
  (void)devsigner::signerLog();

  CLI::App app(
      "corvane-devsigner: a signer speaking the Sealwright protocol (CreateMnemonic, "
      "CreateKey, GetIndex, GetAddress, Sign) for Ethereum and TRON.\n"
      "FOR DEVELOPMENT AND TESTS ONLY: the keystore holds unencrypted seeds, protected only by "
      "its file mode (0600). Never put keys of real funds into it.",
      "corvane-devsigner");
  std::string keystore = "devsigner-keystore.json";
  std::string listen = "127.0.0.1:6668";
  std::vector<std::string> importArgs;
  std::int64_t keys = 0;
  bool noServe = false;
  app.add_option("--keystore", keystore, "keystore file (JSON, created with mode 0600)")
      ->capture_default_str();
  app.add_option("--listen", listen,
                 "HOST:PORT to serve on; port 0 picks a free one, printed as \"listening on "
                 "HOST:PORT\" on standard output")
      ->capture_default_str();
  app.add_option("--import-mnemonic", importArgs,
                 "NAME PHRASE: store the BIP-39 phrase's seed under NAME (PHRASE \"-\" reads it "
                 "from standard input, keeping it out of the process list)")
      ->expected(2);
  app.add_option("--keys", keys,
                 "with --import-mnemonic: also create the keys 0..N-1 on both networks")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{1000000}));
  app.add_flag("--no-serve", noServe, "do the import and exit without serving");
  // This macro returns from main by itself, for --help as well as for bad arguments.
  CLI11_PARSE(app, argc, argv);

  // Opening derives each recorded key again, so a keystore whose addresses do not match its seeds
  // stops the program before a port is opened.
  auto signer = devsigner::Signer::open(keystore);
  if (!signer) {
    std::fprintf(stderr, "ERROR: %s\n\n", signer.error().message().c_str());
    return 1;
  }
  std::shared_ptr<devsigner::Signer> shared = std::move(*signer);

  if (!importArgs.empty()) {
    std::string phrase = importArgs[1];
    // Reads one line without its newline; further input is left unread.
    if (phrase == "-") std::getline(std::cin, phrase);
    // Running the same import again succeeds, since a stored seed and existing keys are accepted
    // as they are.
    if (auto st = shared->importMnemonic(importArgs[0], phrase, keys); !st) {
      std::fprintf(stderr, "ERROR: %s\n\n", st.error().message().c_str());
      return 1;
    }
    // Prints one line per key and network, such as "dev eth 0 " followed by the address. With
    // --keys at 0 nothing is printed.
    for (std::int64_t i = 0; i < keys; ++i) {
      for (const char* net : {"eth", "tron"}) {
        ::service::GetAddressRequest req;
        req.set_name(importArgs[0]);
        req.set_network(net);
        req.set_index(i);
        auto r = shared->GetAddress(req);
        std::printf("%s %s %lld %s\n", importArgs[0].c_str(), net, static_cast<long long>(i),
                    r.address().c_str());
      }
    }
    // Output to a pipe is buffered, so a waiting reader would otherwise not see these lines yet.
    std::fflush(stdout);
  }
  if (noServe) return 0;

  devsigner::DevSignerServer server(shared);
  if (auto st = server.start(listen); !st) {
    std::fprintf(stderr, "ERROR: %s\n\n", st.error().message().c_str());
    return 1;
  }
  // Uses the bound port, so a caller that passed port 0 can read the real one from this line.
  std::printf("listening on %s\n", server.address().c_str());
  std::fflush(stdout);
  log::info(log::mainLog(), "devsigner serving",
            {{"listen", server.address()}, {"keystore", keystore}});
  server.wait();
  return 0;
}
