#pragma once
// Launching the real stack for end-to-end tests: child processes of the built binaries
// with bounded waits and guaranteed clean-up (a child dies with the test process, and
// every stop escalates from SIGTERM to SIGKILL after a grace period), free loopback
// ports, and a small JSON-RPC helper to ask anvil what the chain knows.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvane::testsupport {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int freePort();

// The build tree the test binary belongs to: $CORVANE_BUILD_DIR when set, else the
// parent of the directory holding this executable (build/tests/x_test -> build).
std::string buildDir();
// `relative` under buildDir(), e.g. "tools/corvane-devsigner" or "src/corvane".
std::string builtBinary(const std::string& relative);

// Waits until a TCP connection to "HOST:PORT" succeeds, at most `timeout`.
[[nodiscard]] Status waitForPort(const std::string& hostPort, std::chrono::milliseconds timeout);

class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Starts argv[0] (a path) with its arguments in its own process group; standard
  // output and error both go to `logPath`. The child is killed if the test process
  // dies. `env` entries are added to (or replace) the inherited environment.
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> start(std::vector<std::string> argv,
                                                                   std::string logPath,
                                                                   const Env& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for `text` to appear in the child's output, at most `timeout`. Fails early,
  // with the output's tail, when the child exits first.
  [[nodiscard]] Result<std::string> waitForOutput(const std::string& text,
                                                  std::chrono::milliseconds timeout);
  std::string output() const;
  bool running();
  // Waits up to `timeout` for the child to end by itself, then stops it as below.
  // Returns the wait status. For a child that is expected to exit: stopping it at once
  // would race its own exit and read a signal instead of its status.
  int waitExit(std::chrono::milliseconds timeout);
  // SIGTERM to the group, up to `grace` for it to end, then SIGKILL; reaps the child.
  // Idempotent. Returns the wait status (or -1 when it was already reaped).
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, std::string logPath) : pid_(pid), logPath_(std::move(logPath)) {}
  std::mutex mu_;
  pid_t pid_;
  bool reaped_ = false;
  int status_ = -1;
  std::string logPath_;
};

// A scratch directory removed (with its content) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One JSON-RPC call over HTTP; the "result" member, or the error's message.
[[nodiscard]] Result<nlohmann::json> jsonRpc(
    const std::string& url, const std::string& method,
    const nlohmann::json& params = nlohmann::json::array());

// Waits for the receipt of `txHash` on an Ethereum node, mining a block each try (anvil
// mines on submission; this covers interval mining too). At most `timeout`.
[[nodiscard]] Result<nlohmann::json> waitForReceipt(const std::string& url,
                                                    const std::string& txHash,
                                                    std::chrono::milliseconds timeout);

}  // namespace corvane::testsupport
