// The corvane binary as an operator runs it, for everything that happens before the
// ledger is opened: help, usage errors, configuration failures and shell completion.
#include <gtest/gtest.h>

#include "shell/child.h"

namespace corvane::shelltest {
namespace {

// Drives the binary through command lines that end by themselves and checks the exit status and
// both output streams. Help and completion end with 0, an unknown command with 3, and usage,
// configuration and ledger failures with 1. Help goes to standard output alone, start-up failures
// go to standard error as "ERROR: " with a blank line after the text, and usage errors write to
// both. Every case runs in a Child with its own directory, so no file carries over, and calls
// wait() before reading the output, which could otherwise be incomplete.
TEST(Shell, HelpFormsExitZero) {
  struct Case {
    std::vector<std::string> args;
    std::string shows;
  } cases[] = {
      {{}, "eth and tron wallet service"},
      {{"help"}, "eth and tron wallet service"},
      {{"h"}, "eth and tron wallet service"},
      {{"-h"}, "eth and tron wallet service"},
      {{"--help"}, "eth and tron wallet service"},
      {{"-help"}, "eth and tron wallet service"},
      {{"run", "-h"}, "run corvane process"},
      {{"run", "--help"}, "run corvane process"},
      {{"run", "-help"}, "run corvane process"},
      {{"run", "--listen", "127.0.0.1:1", "-h"}, "run corvane process"},
      {{"help", "run"}, "run corvane process"},
      {{"h", "run"}, "run corvane process"},
  };
  for (const auto& c : cases) {
    std::string name = c.args.empty() ? "(none)" : c.args.front() + " ...";
    Child child(c.args);
    ASSERT_EQ(child.wait(), 0) << name << "\n" << child.err();
    EXPECT_TRUE(contains(child.out(), c.shows)) << name << "\n" << child.out();
    if (c.shows == "run corvane process") {
      EXPECT_TRUE(contains(child.out(), "--listen")) << name;
      EXPECT_TRUE(contains(child.out(), "--config")) << name;
      EXPECT_TRUE(contains(child.out(), "127.0.0.1:6667")) << name;
    } else {
      EXPECT_TRUE(contains(child.out(), "run")) << name;
    }
    EXPECT_EQ(child.err(), "") << name;
  }
}

TEST(Shell, UnknownCommandExitsThree) {
  // The first row names its type so that the list's element type can be deduced; the plain brace
  // lists after it have no type of their own.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"bogus"}, {"bogus", "run"}, {"help", "bogus"}, {"Run"}}) {
    // Picks the word the program should complain about. For {"bogus", "run"} the last word is a
    // real command, so the first is taken; for {"help", "bogus"} it is the last. "Run" is itself
    // unknown, as command names are case-sensitive.
    const std::string& name =
        args.back() == "run" || args.front() == "Run" ? args.front() : args.back();
    Child child(args);
    ASSERT_EQ(child.wait(), 3) << name;
    EXPECT_EQ(child.err(), "No help topic for '" + name + "'\n");
    EXPECT_EQ(child.out(), "");
  }
}

TEST(Shell, UndefinedFlagIsIncorrectUsage) {
  // The rows cover an unknown flag with two dashes and with one, a flag without its value, a stray
  // argument, and an unknown flag before any command.
  for (std::vector<std::string> args : {std::vector<std::string>{"run", "--bogus"},
                                        {"run", "-bogus"},
                                        {"run", "--listen"},
                                        {"run", "stray"},
                                        {"--bogus"}}) {
    Child child(args);
    ASSERT_EQ(child.wait(), 1) << args.back();
    std::string out = child.out(), err = child.err();
    EXPECT_EQ(out.rfind("Incorrect Usage: ", 0), 0u) << out;
    EXPECT_EQ(err.rfind("ERROR: ", 0), 0u) << err;
    // "ERROR: " has 7 characters and the ending 2. The sizes are unsigned, so a shorter text would
    // wrap round in the subtractions below. With "ERROR: abc\n\n", 12 characters long, substr(7,
    // 3) leaves "abc".
    ASSERT_GE(err.size(), 9u);
    EXPECT_EQ(err.substr(err.size() - 2), "\n\n");
    // The parser's error text appears in both, and the help of the command follows.
    std::string error = err.substr(7, err.size() - 9);
    EXPECT_TRUE(contains(out, error)) << out;
    EXPECT_TRUE(contains(
        out, args.front() == "run" ? "run corvane process" : "eth and tron wallet service"))
        << out;
  }
}

TEST(Shell, ConfigurationFailuresEndStartUp) {
  struct Case {
    const char* name;
    std::string file, text;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {"type mismatch",
       "app.yaml",
       "ethrpcaddrs: http://one:8545\n",
       {},
       "ERROR: yaml: wrong kind of value:\n  line 1: cannot read !!str `http://one:8545` as "
       "a list of texts\n\n"},
      {"undecodable other ending", "app.conf", "{{{ = :", {}, "ERROR: failed to decode config\n\n"},
      {"override that is not a list",
       "app.yaml",
       "",
       {{"CORVANE_EthRpcAddrs", "one"}},
       "ERROR: yaml: wrong kind of value:\n  line 1: cannot read !!str `one` as a list of "
       "texts\n\n"},
      {"overlay of the environment is read",
       "app.yaml",
       "",
       {{"CORVANE_ENV", "staging"}},
       "ERROR: yaml: wrong kind of value:\n  line 1: cannot read !!map as a text\n\n"},
  };
  for (const auto& c : cases) {
    // The staging overlay is written for every case, but only the last sets CORVANE_ENV to staging
    // and so gets its error from that file.
    Child child({"run", "--listen", "127.0.0.1:0", "-config=" + c.file}, c.env,
                {{c.file, c.text}, {"app.staging.yaml", "sealwrightaddr: {a: b}\n"}});
    ASSERT_EQ(child.wait(), 1) << c.name;
    EXPECT_EQ(child.err(), c.error) << c.name;
    EXPECT_EQ(child.out(), "") << c.name;
  }
}

// A chain id or token contract that does not read ends start-up before the ledger is
// opened (no MySQL is configured here) and says which key and why.
TEST(Shell, MalformedNetworkKeysEndStartUp) {
  // Chain ids fail while the YAML is read and carry the "yaml:" prefix; contracts are checked
  // afterwards and are reported under their key. That key is in lower case even when the value
  // came from CORVANE_TronUsdtContract. The last case sets only the usdt key and still clashes, so
  // the usdc key holds that address without being configured.
  struct Case {
    const char* name;
    std::string yaml;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {"chain id a word",
       "ethchainid: sepolia\n",
       {},
       "ERROR: yaml: wrong kind of value:\n  line 1: cannot read !!str `sepolia` as a chain id "
       "(a whole number from 1 to 18446744073709551615, no leading zero)\n\n"},
      {"chain id zero",
       "ethchainid: 0\n",
       {},
       "ERROR: yaml: wrong kind of value:\n  line 1: cannot read !!int `0` as a chain id (a "
       "whole number from 1 to 18446744073709551615, no leading zero)\n\n"},
      {"eth contract with a wrong checksum",
       "ethusdtcontract: 0x70997970c51812dc3A010C7d01b50e0d17dc79C8\n",
       {},
       "ERROR: ethusdtcontract \"0x70997970c51812dc3A010C7d01b50e0d17dc79C8\": not a valid "
       "address (want \"0x\" and 40 hex digits, all lower or all upper case, or mixed case with "
       "the right EIP-55 checksum)\n\n"},
      {"eth contract the zero address",
       "ethusdccontract: '0x0000000000000000000000000000000000000000'\n",
       {},
       "ERROR: ethusdccontract \"0x0000000000000000000000000000000000000000\": the zero address "
       "is no token contract\n\n"},
      {"tron contract with a wrong check",
       "tronusdccontract: TJRabPrwbZy45sbavfcjinPJC18kjpRTv9\n",
       {},
       "ERROR: tronusdccontract \"TJRabPrwbZy45sbavfcjinPJC18kjpRTv9\": not a valid address "
       "(want a Base58Check TRON address starting with \"T\")\n\n"},
      {"tron contract from the environment",
       "",
       {{"CORVANE_TronUsdtContract", "0xdAC17F958D2ee523a2206206994597C13D831ec7"}},
       "ERROR: tronusdtcontract \"0xdAC17F958D2ee523a2206206994597C13D831ec7\": not a valid "
       "address (want a Base58Check TRON address starting with \"T\")\n\n"},
      {"usdt moved onto usdc",
       "tronusdtcontract: TEkxiTehnzSmSe2XqrBj4w32RUN966rdz8\n",
       {},
       "ERROR: tronusdtcontract and tronusdccontract name the same contract "
       "TEkxiTehnzSmSe2XqrBj4w32RUN966rdz8\n\n"},
  };
  for (const auto& c : cases) {
    Child child({"run", "--listen", "127.0.0.1:0", "--config", "app.yaml"}, c.env,
                {{"app.yaml", c.yaml}});
    ASSERT_EQ(child.wait(), 1) << c.name << "\n" << child.err();
    // The whole text is compared, so a change to the wording of a message, or an extra log line
    // before it, has to be matched here.
    EXPECT_EQ(child.err(), c.error) << c.name;
    EXPECT_EQ(child.out(), "") << c.name;
  }
}

TEST(Shell, FlagForms) {
  // The forms differ in one or two dashes and in "=" or a separate word, and all must reach the
  // same file. Keep at least two words in each row, since failures are labelled with args[1].
  const std::vector<std::vector<std::string>> forms = {
      {"run", "-config", "bad.yaml"},
      {"run", "--config", "bad.yaml"},
      {"run", "-config=bad.yaml"},
      {"run", "--config=bad.yaml"},
      {"run", "-listen", "127.0.0.1:0", "-config", "bad.yaml"},
      {"run", "-listen=127.0.0.1:0", "--config", "bad.yaml"},
      {"run", "--listen=127.0.0.1:0", "--config=bad.yaml"},
  };
  for (const auto& args : forms) {
    // The file is read, so the flag was understood.
    Child child(args, {}, {{"bad.yaml", "tronrpcaddrs: one\n"}});
    ASSERT_EQ(child.wait(), 1) << args[1];
    EXPECT_EQ(child.err(),
              "ERROR: yaml: wrong kind of value:\n  line 1: cannot read !!str `one` as "
              "a list of texts\n\n")
        << args[1];
  }
}

TEST(Shell, LedgerFailureEndsStartUpBeforeTheListener) {
  // Nothing listens on port 1: the ledger cannot be opened.
  Child child({"run", "--listen", "127.0.0.1:0", "--config", "app.yaml"}, {},
              {{"app.yaml", "mysql: {user: u, password: pw-7f3a9, host: '127.0.0.1:1', db: d}\n"}});
  ASSERT_EQ(child.wait(), 1);
  std::string err = child.err();
  // Only the frame of the message is checked, because the text inside it depends on the database
  // client.
  EXPECT_EQ(err.rfind("ERROR: ", 0), 0u) << err;
  EXPECT_EQ(err.substr(err.size() - 2), "\n\n");
  // The listening line must be absent: the ledger is opened first, so its failure leaves no port
  // open.
  EXPECT_FALSE(contains(err, "Listing on")) << err;
  EXPECT_FALSE(contains(err, "pw-7f3a9")) << "the password reached the output";
}

TEST(Shell, RepeatedFlagTakesTheLastValue) {
  // good.yaml has no mistake of this kind, so the list error can only come from bad.yaml, the
  // later value. It also shows that one dash and two name the same flag.
  Child child({"run", "--config", "good.yaml", "-config=bad.yaml"}, {},
              {{"good.yaml", "sealwrightaddr: s:1\n"}, {"bad.yaml", "tronrpcaddrs: one\n"}});
  ASSERT_EQ(child.wait(), 1);
  EXPECT_EQ(child.err(),
            "ERROR: yaml: wrong kind of value:\n  line 1: cannot read !!str `one` as "
            "a list of texts\n\n");
}

TEST(Shell, CompletionCandidates) {
  // Candidates are compared with their order and line ends. After "help" the short form "h" is not
  // offered, though it is at the top level.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--generate-bash-completion"}, "run\nhelp\nh\n"},
      {{"run", "--generate-bash-completion"}, "--listen\n--config\n--admin-listen\n--help\n"},
      // Never starts the service, whatever precedes the flag.
      {{"run", "--listen", "127.0.0.1:0", "--generate-bash-completion"},
       "--listen\n--config\n--admin-listen\n--help\n"},
      {{"help", "--generate-bash-completion"}, "run\nhelp\n"},
  };
  for (const auto& c : cases) {
    Child child(c.args);
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(child.out(), c.out);
    EXPECT_EQ(child.err(), "");
  }
}

TEST(Shell, CompletionScriptAsksTheProgram) {
  struct Case {
    // This is bash source placed inside an array, so '' adds an empty word while an empty string
    // adds none.
    std::string words;  // COMP_WORDS after the program
    int cword;
    std::string want;
  } cases[] = {
      {"r", 1, "run"},
      {"", 1, "run help h"},
      {"run --", 2, "--listen --config --admin-listen --help"},
      {"run --listen 127.0.0.1:0 --c", 4, "--config"},
      {"run --listen ''", 3, ""},
  };
  for (const auto& c : cases) {
    // The completion function is called directly, with the variables set that bash would fill on a
    // Tab press, so no interactive shell is needed. "${COMPREPLY[*]}" joins the candidates with
    // spaces into one line.
    std::string script = std::string("source '") + CORVANE_SOURCE_DIR +
                         "/contrib/corvane-completion.bash'; COMP_WORDS=('" + CORVANE_BIN + "' " +
                         c.words + "); COMP_CWORD=" + std::to_string(c.cword) +
                         "; _corvane_complete; echo \"${COMPREPLY[*]}\"";
    // With `program` false the first argument is run as it stands; otherwise the corvane binary
    // would be put in front and receive the bash path as an argument.
    Child child({"/bin/bash", "-c", script}, {}, {}, /*program=*/false);
    ASSERT_EQ(child.wait(), 0) << c.words << child.err();
    // echo always ends its line, so a case without candidates still prints a single newline.
    EXPECT_EQ(child.out(), c.want + "\n") << c.words;
  }
}

}  // namespace
}  // namespace corvane::shelltest
