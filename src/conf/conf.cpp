/*
 * Builds the configuration record in layers: the base file, its environment overlay, then override
 * variables, each replacing what the earlier ones set. loadConfig runs the layers and takes the
 * environment name, variable lookup and output channels from a LoadContext, while decoding is left
 * to the functions of conf/decode.h. initConfig works on a copy of the shared record and stores it
 * only after every layer succeeded. The record and the program name are function-local statics
 * without a lock, so both must be set before other threads read them; setProgramName has to come
 * before initConfig to affect the choice of environment.
 */
#include "conf/conf.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <regex>
#include <sstream>
#include <utility>

#include "common/text.h"
#include "conf/decode.h"

namespace corvane::conf {

namespace {

std::string& programName() {
  static std::string name = program_invocation_name ? program_invocation_name : "";
  return name;
}

// Follows symbolic links. A failing stat, whatever its cause, and a directory both count as "no
// such file", so loadConfig passes over them silently.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      return fail("read " + path + ": " + errnoText(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Status applyFile(Conf& into, const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  return decodeConfig(into, *text, formatOf(path));
}

// The first of PREFIX_Path_Parts and PREFIX_PATH_PARTS that is set and non-empty.
std::optional<std::string> override(const LoadContext& ctx, const std::string& path) {
  std::string name = std::string(kOverridePrefix) + "_" + path;
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& candidate : {name, upper}) {
    auto value = ctx.getenv(candidate);
    // An empty variable is passed over like an unset one, so the upper-case spelling still gets
    // its turn and an empty value cannot clear a field.
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// Plain text fields take the variable's value verbatim; lists, flags, counts and whole sections
// are decoded first. The first value that fails to decode stops the run, and overrides applied
// before it stay in `c`.
Status applyOverrides(Conf& c, const LoadContext& ctx) {
  // The whole section goes before its single fields so that the narrower variable wins:
  // CORVANE_Mysql="{host: a, user: u}" together with CORVANE_Mysql_Host=b ends with host b and
  // user u.
  if (auto v = override(ctx, "Mysql")) {
    if (auto st = decodeYamlMysql(c.Mysql, *v); !st) return st;
  }
  if (auto v = override(ctx, "Mysql_User")) c.Mysql.User = *v;
  // Not decoded as YAML, so a password such as "null" or "a: b" arrives character for character.
  if (auto v = override(ctx, "Mysql_Password")) c.Mysql.Password = *v;
  if (auto v = override(ctx, "Mysql_Host")) c.Mysql.Host = *v;
  if (auto v = override(ctx, "Mysql_DB")) c.Mysql.DB = *v;
  if (auto v = override(ctx, "SealwrightAddr")) c.SealwrightAddr = *v;
  if (auto v = override(ctx, "EthRpcAddrs")) {
    if (auto st = decodeYamlList(c.EthRpcAddrs, *v); !st) return st;
  }
  if (auto v = override(ctx, "TronRpcAddrs")) {
    if (auto st = decodeYamlList(c.TronRpcAddrs, *v); !st) return st;
  }
  if (auto v = override(ctx, "AdminListen")) c.AdminListen = *v;
  if (auto v = override(ctx, "GrpcHealth")) {
    if (auto st = decodeYamlFlag(c.GrpcHealth, *v); !st) return st;
  }
  // Read as bare digits, not as YAML: "null" is an error here, whereas in a YAML file it unsets
  // the id.
  if (auto v = override(ctx, "EthChainId")) {
    if (auto st = decodeChainIdText(c.EthChainId, *v, "EthChainId"); !st) return st;
  }
  if (auto v = override(ctx, "EthUsdtContract")) c.EthUsdtContract = *v;
  if (auto v = override(ctx, "EthUsdcContract")) c.EthUsdcContract = *v;
  if (auto v = override(ctx, "TronUsdtContract")) c.TronUsdtContract = *v;
  if (auto v = override(ctx, "TronUsdcContract")) c.TronUsdcContract = *v;
  // As with Mysql, the section comes before its single fields.
  if (auto v = override(ctx, "Journal")) {
    if (auto st = decodeYamlJournal(c.Journal, *v); !st) return st;
  }
  if (auto v = override(ctx, "Journal_Enabled")) {
    if (auto st = decodeYamlFlag(c.Journal.Enabled, *v); !st) return st;
  }
  if (auto v = override(ctx, "Journal_RecoverEvery")) {
    if (auto st = decodeYamlCount(c.Journal.RecoverEvery, *v); !st) return st;
  }
  if (auto v = override(ctx, "Journal_RecoverAfter")) {
    if (auto st = decodeYamlCount(c.Journal.RecoverAfter, *v); !st) return st;
  }
  if (auto v = override(ctx, "DrainSeconds")) {
    if (auto st = decodeYamlCount(c.DrainSeconds, *v); !st) return st;
  }
  if (auto v = override(ctx, "ManagedNonces")) {
    if (auto st = decodeYamlFlag(c.ManagedNonces, *v); !st) return st;
  }
  if (auto v = override(ctx, "EthBatch")) {
    if (auto st = decodeYamlFlag(c.EthBatch, *v); !st) return st;
  }
  if (auto v = override(ctx, "Tracking")) {
    if (auto st = decodeYamlTracking(c.Tracking, *v); !st) return st;
  }
  if (auto v = override(ctx, "Tracking_Enabled")) {
    if (auto st = decodeYamlFlag(c.Tracking.Enabled, *v); !st) return st;
  }
  // Each table entry pairs a variable name with a pointer to a member of trackingSetting, so an
  // entry added to the table is picked up here without another branch.
  for (const TrackingCount& k : kTrackingCounts) {
    if (auto v = override(ctx, std::string("Tracking_") + k.envName)) {
      if (auto st = decodeYamlCount(c.Tracking.*k.field, *v); !st) return st;
    }
  }
  return {};
}

}  // namespace

Conf& conf() {
  static Conf record;
  return record;
}

void setProgramName(const std::string& argv0) { programName() = argv0; }

std::string environmentName() {
  // The constant is a string_view, which promises no terminating zero; the temporary string
  // supplies one for getenv.
  if (const char* env = std::getenv(std::string(kEnvironmentVariable).c_str()); env && *env) {
    return env;
  }
  // The whole argv[0] as given, directory included: a binary run from a "*_test" folder
  // counts as a test run too.
  static const std::regex testProgram("_test|(\\.test$)");
  // "_test" matches anywhere, ".test" only at the end: "/opt/x.test" counts as a test run,
  // "/opt/x.tests" does not.
  if (std::regex_search(programName(), testProgram)) return "test";
  return "development";
}

LoadContext processLoadContext() {
  LoadContext ctx;
  ctx.environment = environmentName();
  ctx.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    // Copied at once because a later change to the environment may invalidate the pointer. A
    // variable set to nothing comes back as an empty string, not as nullopt.
    return std::string(v);
  };
  ctx.notices = &std::cout;
  const char* debug = std::getenv(std::string(kDebugVariable).c_str());
  if (debug && std::string_view(debug) == "1") {
    ctx.diagnostics = [](const std::string& line) {
      std::cerr << "corvane config: " << line << "\n" << std::flush;
    };
  }
  return ctx;
}

// The word goes before the extension of the last path component. A dot in a directory name does
// not count: in "conf.d/app" the dot is at 4 but the name starts at 7, so the result is
// "conf.d/app.development".
std::string overlayPath(const std::string& path, std::string_view word) {
  std::size_t slash = path.find_last_of('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot < start) return path + "." + std::string(word);
  return path.substr(0, dot) + "." + std::string(word) + path.substr(dot);
}

Format formatOf(std::string_view path) {
  auto endsWith = [&](std::string_view end) {
    return path.size() >= end.size() && path.substr(path.size() - end.size()) == end;
  };
  if (endsWith(".yaml") || endsWith(".yml")) return Format::Yaml;
  if (endsWith(".toml")) return Format::Toml;
  if (endsWith(".json")) return Format::Json;
  return Format::Unknown;
}

// Finding no file at all is not an error: a notice is printed and the overrides are still applied
// to `into`. A file that exists but cannot be read or decoded ends the load.
Status loadConfig(Conf& into, const std::string& path, const LoadContext& ctx) {
  std::vector<std::string> files;
  if (isRegularFile(path)) files.push_back(path);
  std::string overlay = overlayPath(path, ctx.environment);
  // The overlay is enough by itself; the base file need not exist.
  if (isRegularFile(overlay)) files.push_back(overlay);
  // The example stands in only when both are absent, so its values do not mix with those of a real
  // file.
  if (files.empty()) {
    std::string example = overlayPath(path, "example");
    if (isRegularFile(example)) {
      if (ctx.notices) {
        *ctx.notices << "Failed to find configuration " << path << ", using example file "
                     << example << "\n"
                     << std::flush;
      }
      files.push_back(example);
    } else if (ctx.notices) {
      *ctx.notices << "Failed to find configuration " << path << "\n" << std::flush;
    }
  }
  if (ctx.diagnostics) ctx.diagnostics("environment " + ctx.environment);
  // Base before overlay, since the later file replaces the keys it names.
  for (const auto& file : files) {
    if (auto st = applyFile(into, file); !st) return st;
    if (ctx.diagnostics) ctx.diagnostics("loaded " + file);
  }
  if (auto st = applyOverrides(into, ctx); !st) return st;
  if (ctx.diagnostics) ctx.diagnostics(describe(into));
  return {};
}

std::optional<std::uint64_t> parseChainId(std::string_view text) {
  // 2^64-1 has 20 digits, so longer text cannot fit. Refusing a leading '0' also rules out zero
  // itself.
  if (text.empty() || text.size() > 20 || text.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 gives a limit
    // of 1844674407370955161 and passes; digit 6 gives 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Status initConfig(const std::string& path) {
  // Starts from the current record, so a second call layers on top of the first. A failed load
  // leaves conf() as it was.
  Conf loaded = conf();
  if (auto st = loadConfig(loaded, path, processLoadContext()); !st) return st;
  conf() = std::move(loaded);
  return {};
}

std::string describe(const Conf& c) {
  std::ostringstream out;
  out << "mysql.user=" << c.Mysql.User
      << " mysql.password=" << (c.Mysql.Password.empty() ? "(empty)" : "(set)")
      << " mysql.host=" << c.Mysql.Host << " mysql.db=" << c.Mysql.DB
      << " sealwrightaddr=" << c.SealwrightAddr << " ethrpcaddrs=" << c.EthRpcAddrs.size()
      << " address(es)"
      << " tronrpcaddrs=" << c.TronRpcAddrs.size() << " address(es)";
  // Only what is set, so that a record without the operations keys reads as before.
  if (!c.AdminListen.empty()) out << " adminlisten=" << c.AdminListen;
  if (c.GrpcHealth) out << " grpchealth=true";
  if (c.EthChainId) out << " ethchainid=" << *c.EthChainId;
  // The pairs hold pointers, so the contract texts are not copied just to be tested and printed.
  for (const auto& [key, value] : {std::pair{"ethusdtcontract", &c.EthUsdtContract},
                                   std::pair{"ethusdccontract", &c.EthUsdcContract},
                                   std::pair{"tronusdtcontract", &c.TronUsdtContract},
                                   std::pair{"tronusdccontract", &c.TronUsdcContract}}) {
    if (!value->empty()) out << " " << key << "=" << *value;
  }
  if (c.Journal.Enabled) {
    out << " journal=on recoverevery=" << c.Journal.RecoverEvery
        << " recoverafter=" << c.Journal.RecoverAfter;
  }
  // Shown only when it differs from the default of 30; a setting of 0 is therefore printed.
  if (c.DrainSeconds != kDefaultDrainSeconds) out << " drainseconds=" << c.DrainSeconds;
  if (c.ManagedNonces) out << " managednonces=true";
  if (c.EthBatch) out << " ethbatch=true";
  if (c.Tracking.Enabled) {
    out << " tracking=on";
    for (const TrackingCount& k : kTrackingCounts)
      out << " " << k.key << "=" << c.Tracking.*k.field;
  }
  return out.str();
}

}  // namespace corvane::conf
