/*
 * Sends JSON-RPC requests to an anvil node over HTTP and runs such nodes as child processes. The
 * chain helpers go through anvilCall, turning arguments into hex text and decoding the result or
 * handing back the error. AnvilProcess::start polls its child with ethBlockNumber, so that same
 * path serves as the readiness check. The port, folder and pid it stores are what http(), ipc()
 * and the destructor work from.
 */
#include "anvil.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "chain/eth/http_transport.h"
#include "chain/eth/jsonrpc.h"
#include "chain/eth/node_address.h"

extern char** environ;

namespace corvane::testsupport {

using Json = nlohmann::ordered_json;

// Stops at the first address variable that is unset or empty. The binary is optional here: without
// it bin stays empty, which AnvilProcess::start rejects.
Result<AnvilEnv> anvilEnvironment() {
  AnvilEnv env;
  struct {
    const char* name;
    std::string* out;
  } vars[] = {{"CORVANE_TEST_ANVIL_HTTP", &env.http},
              {"CORVANE_TEST_ANVIL_WS", &env.ws},
              {"CORVANE_TEST_ANVIL_IPC", &env.ipc}};
  for (const auto& v : vars) {
    const char* value = std::getenv(v.name);
    if (!value || !*value) return fail(std::string(v.name) + " is not set");
    *v.out = value;
  }
  if (const char* bin = std::getenv("CORVANE_ANVIL_BIN")) env.bin = bin;
  return env;
}

Result<Json> anvilCall(const std::string& httpUrl, const std::string& method, Json params) {
  auto a = eth::parseNodeAddress(httpUrl);
  if (!a) return a.error();
  auto t = eth::makeHttpTransport(*a);
  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(30));
  auto r = t->roundTrip(ctx, 1, eth::requestText(1, method, params));
  if (!r) return r.error();
  return eth::responseResult(*r);
}

// The count travels as a hex quantity, so 100 blocks go out as 0x64.
Status anvilMine(const std::string& httpUrl, std::uint64_t blocks) {
  auto r = anvilCall(httpUrl, "anvil_mine", Json::array({eth::quantityText(blocks)}));
  if (!r) return r.error();
  return {};
}

Status anvilSetCode(const std::string& httpUrl, const eth::Address& at, const Bytes& code) {
  auto r =
      anvilCall(httpUrl, "anvil_setCode", Json::array({eth::lowerText(at), eth::bytesText(code)}));
  if (!r) return r.error();
  return {};
}

Status anvilSetBalance(const std::string& httpUrl, const eth::Address& who, const BigInt& wei) {
  auto r = anvilCall(httpUrl, "anvil_setBalance",
                     Json::array({eth::lowerText(who), eth::quantityText(wei)}));
  if (!r) return r.error();
  return {};
}

Result<BigInt> ethGetBalance(const std::string& httpUrl, const eth::Address& who) {
  auto r = anvilCall(httpUrl, "eth_getBalance", Json::array({eth::lowerText(who), "latest"}));
  if (!r) return r.error();
  return eth::readBig(*r);
}

Result<Bytes> ethCall(const std::string& httpUrl, const eth::Address& to, const Bytes& data) {
  Json call = {{"data", eth::bytesText(data)}, {"to", eth::lowerText(to)}};
  auto r = anvilCall(httpUrl, "eth_call", Json::array({call, "latest"}));
  if (!r) return r.error();
  return eth::readBytes(*r);
}

Result<std::uint64_t> ethBlockNumber(const std::string& httpUrl) {
  auto r = anvilCall(httpUrl, "eth_blockNumber");
  if (!r) return r.error();
  return eth::readUint64(*r);
}

// A null result counts as success here; AnvilRpc::receipt turns it into an error.
Result<Json> ethGetTransactionReceipt(const std::string& httpUrl, const std::string& txHash) {
  return anvilCall(httpUrl, "eth_getTransactionReceipt", Json::array({txHash}));
}

namespace {

// Binding port 0 lets the kernel choose an unused port, and getsockname reads it back. The socket
// is closed so that anvil can bind the port, and in that gap another process may take it.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace

Status AnvilProcess::start(const std::string& bin, std::uint64_t chainId) {
  if (bin.empty()) return fail("CORVANE_ANVIL_BIN is not set");
  char tmpl[] = "/tmp/corvane-anvil.XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("mkdtemp failed");
  dir_ = tmpl;
  // Each attempt picks a new port, so a port lost to another process costs one attempt. A failed
  // spawn returns at once instead of retrying.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    std::string portText = std::to_string(port_), ipcPath = ipc(), log = dir_ + "/anvil.log";
    std::vector<std::string> args = {bin,         "--chain-id", std::to_string(chainId),
                                     "--port",    portText,     "--host",
                                     "127.0.0.1", "--ipc",      ipcPath,
                                     "--silent"};
    // argv points into the strings of args, so args must stay unchanged until posix_spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output must be redirected before it is duplicated onto standard error, or errors
    // would miss the log. O_APPEND keeps the output of earlier attempts.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return fail("cannot start " + bin);
    pid_ = pid;
    for (int i = 0; i < 150; ++i) {
      int status;
      // A child that exited is reaped here; resetting pid_ keeps later code from signalling a pid
      // that may be reused.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      // Both the HTTP port and the IPC socket must be up. The sleeps allow about 15 seconds (150
      // times 100 ms) per attempt.
      if (ethBlockNumber(http()) && std::filesystem::exists(ipcPath)) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  return fail("anvil did not start (see " + dir_ + "/anvil.log)");
}

AnvilProcess::~AnvilProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    bool gone = false;
    // SIGTERM gets about 5 seconds (50 times 100 ms) before SIGKILL.
    for (int i = 0; i < 50 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace corvane::testsupport
