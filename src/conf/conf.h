#pragma once
// The configuration record, loaded once by initConfig before any task of our own
// exists and only read afterwards.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvane::conf {

struct MysqlSetting {
  std::string User;
  std::string Password;
  std::string Host;
  std::string DB;
};

// The transfer journal (off unless enabled): idempotent ids, the signed transaction
// written before its broadcast, recovery of transfers a crash left open.
struct journalSetting {
  bool Enabled = false;
  // Seconds between recovery passes after the one at start-up; 0: start-up only.
  unsigned RecoverEvery = 30;
  // Seconds an entry must have been left unchanged before recovery touches it, so that a
  // call still working on it in another process is not overtaken.
  unsigned RecoverAfter = 60;
  bool operator==(const journalSetting&) const = default;
};

// Receipt tracking (off unless enabled): every transfer that reached its chain is
// followed to its receipt and confirmations; Ethereum transfers not mined are replaced
// with raised fees when bumpafterblocks is set.
struct trackingSetting {
  bool Enabled = false;
  unsigned Every = 5;               // seconds between passes (0 is taken as 1)
  unsigned Batch = 50;              // transfers one pass looks at, at most
  unsigned EthConfirmations = 12;   // blocks for "confirmed" on Ethereum
  unsigned TronConfirmations = 19;  // and on TRON
  unsigned BumpAfterBlocks = 0;     // blocks pending before a fee bump; 0: no fee bumps
  unsigned MaxFeeCapGwei = 500;     // no replacement with a higher fee cap; 0: no ceiling
  bool operator==(const trackingSetting&) const = default;
};

// Seconds a termination signal waits for the transfers in flight.
inline constexpr unsigned kDefaultDrainSeconds = 30;

struct Conf {
  MysqlSetting Mysql;
  std::string SealwrightAddr;
  std::vector<std::string> EthRpcAddrs;
  std::vector<std::string> TronRpcAddrs;
  // Operations, both off unless set: the admin HTTP listener's "host:port" (metrics,
  // liveness, readiness), and the gRPC health service on the main port.
  std::string AdminListen;
  bool GrpcHealth = false;
  // Networks other than the two main ones (a testnet, a private chain), all unset unless
  // given: the Ethereum chain id, which every selected node must then report, and each
  // token's contract in its chain's own address text (checked at start-up, not here).
  // Unset: chain id 1, never asked of a node, and the main networks' contracts.
  std::optional<std::uint64_t> EthChainId;
  std::string EthUsdtContract;
  std::string EthUsdcContract;
  std::string TronUsdtContract;
  std::string TronUsdcContract;
  journalSetting Journal;
  // Ethereum nonces allocated in the database, consecutive per sender (off unless set).
  bool ManagedNonces = false;
  // An Ethereum transfer's four estimation reads sent as one JSON-RPC batch (off unless
  // set); a node that refuses batches is asked one call at a time.
  bool EthBatch = false;
  trackingSetting Tracking;
  unsigned DrainSeconds = kDefaultDrainSeconds;
};

// The process-wide record. Readers take a copy when they start.
Conf& conf();

// Loads the file at `path` (with its environment overlay, or the example file) and the
// environment overrides into conf(). Errors are the loader's text, unchanged.
[[nodiscard]] Status initConfig(const std::string& path);
// argv[0]; it decides the default environment name ("test" for test binaries). Until it
// is called, the process's own argv[0] is used.
void setProgramName(const std::string& argv0);

// Variable naming the environment; and the prefix of the override variables
// (CORVANE_Mysql_Host, then CORVANE_MYSQL_HOST).
inline constexpr std::string_view kEnvironmentVariable = "CORVANE_ENV";
inline constexpr std::string_view kOverridePrefix = "CORVANE";
// When set to "1", loading prints on standard error the environment chosen, the files
// read and a summary of the loaded record (never the MySQL password, never node
// addresses).
inline constexpr std::string_view kDebugVariable = "CORVANE_CONFIG_DEBUG";

// CORVANE_ENV when set and non-empty; else "test" when argv[0] as given (path included) matches
// "_test|(\.test$)"; else "development".
std::string environmentName();

// What loading reads from the process, so tests can supply their own.
struct LoadContext {
  std::string environment;
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  std::ostream* notices = nullptr;  // the "Failed to find configuration" lines
  std::function<void(const std::string& line)> diagnostics;  // off when empty
};
// The real environment, standard output, environmentName().
LoadContext processLoadContext();

// Every loading rule, applied on top of `into`. On error `into` may hold the files
// applied before the failing one.
[[nodiscard]] Status loadConfig(Conf& into, const std::string& path, const LoadContext& ctx);

// "conf/app.yaml" + "development" -> "conf/app.development.yaml"; "app" -> "app.development".
std::string overlayPath(const std::string& path, std::string_view word);

enum class Format { Yaml, Json, Toml, Unknown };
// By the end of the file name, letter case mattering: .yaml/.yml, .json, .toml.
Format formatOf(std::string_view path);

// One file's text applied on top of `into`: keys present replace (lists whole), keys
// absent leave the field. Unknown tries TOML, JSON, then YAML ("failed to decode config"
// when all fail, unless YAML failed on a type mismatch: then YAML's text). Empty text
// changes nothing. On error `into` is unchanged.
[[nodiscard]] Status decodeConfig(Conf& into, std::string_view text, Format format);

// A chain id as a configuration text gives it: decimal digits without a sign or a leading
// zero, from 1 to 2^64-1. Nullopt for anything else.
[[nodiscard]] std::optional<std::uint64_t> parseChainId(std::string_view text);

// A summary for diagnostics: no password, no node address.
std::string describe(const Conf& conf);

}  // namespace corvane::conf
