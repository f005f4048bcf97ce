/*
 * Starts programs for tests and talks to them over loopback. A ChildProcess is forked into its own
 * process group with its output in a log file, which waitForOutput() polls for text. running() and
 * stop() both reap the child, so they share mu_, reaped_ and status_ to collect it once and keep
 * its status. The other helpers find ports and binaries, hold scratch directories, and make
 * JSON-RPC calls through libcurl. Waiting is done by polling against a steady clock, which changes
 * to the system time do not disturb.
 */
#include "stack.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port, which getsockname then reads back. Failure at any
  // step returns 0.
  addr.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ::close(fd);
  return port;
}

std::string buildDir() {
  // An empty variable counts as unset.
  if (const char* d = std::getenv("CORVANE_BUILD_DIR"); d != nullptr && *d != '\0') return d;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return self.parent_path().parent_path().string();
}

std::string builtBinary(const std::string& relative) { return buildDir() + "/" + relative; }

Status waitForPort(const std::string& hostPort, std::chrono::milliseconds timeout) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return fail("no port in " + hostPort);
  std::string host = hostPort.substr(0, colon);
  int port = std::atoi(hostPort.c_str() + colon + 1);
  // inet_pton takes numeric IPv4 text and resolves no names, so these two forms are mapped first.
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    // Each try needs a new socket, because the state of one whose connect failed is unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return {};
    std::this_thread::sleep_for(20ms);
  }
  return fail("nothing listens on " + hostPort + " after " + std::to_string(timeout.count()) +
              " ms");
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(std::vector<std::string> argv,
                                                          std::string logPath, const Env& env) {
  if (argv.empty()) return fail("no program");
  // Checked before the fork, because a failed exec would show up merely as a child that exits with
  // 127.
  if (::access(argv[0].c_str(), X_OK) != 0) {
    return fail(argv[0] + " is not an executable (is it built?)");
  }
  const pid_t parent = ::getpid();
  // Both sides call setpgid, so the group exists by the time start() returns, whichever process
  // runs first. stop() relies on it when it signals -pid_.
  pid_t pid = ::fork();
  if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Child: its own group (so stop() reaches what it starts), dies with the test.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent pid
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask survives exec. A SIGTERM blocked in the test would stay blocked in the
    // child, and stop() would have to wait out its grace period.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Appending keeps what an earlier child wrote to the same path, and output() returns that text
    // too.
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    // A child that reads standard input gets end of file instead of the test's terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // execv needs a null pointer to mark the end of the arguments.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(logPath)));
}

ChildProcess::~ChildProcess() { stop(); }

std::string ChildProcess::output() const {
  std::ifstream in(logPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ChildProcess::running() {
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // waitpid hands out a status once, so it is kept here for a later stop() to return.
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

Result<std::string> ChildProcess::waitForOutput(const std::string& text,
                                                std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    std::string out = output();
    if (auto at = out.find(text); at != std::string::npos) {
      // Returns the whole line around the match. In "a\nport 7\nb", searching for "port" matches
      // at 2, the line ends at 8, and substr(2, 6) gives "port 7". A last line without its newline
      // is returned as far as it has been written.
      auto from = out.rfind('\n', at);
      from = from == std::string::npos ? 0 : from + 1;
      auto to = out.find('\n', at);
      return out.substr(from, to == std::string::npos ? std::string::npos : to - from);
    }
    const std::string tail = out.size() > 2000 ? out.substr(out.size() - 2000) : out;
    if (!running()) return fail("exited before printing \"" + text + "\"; output:\n" + tail);
    if (Clock::now() >= end) {
      return fail("no \"" + text + "\" after " + std::to_string(timeout.count()) +
                  " ms; output:\n" + tail);
    }
    std::this_thread::sleep_for(20ms);
  }
}

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (running() && Clock::now() < end) std::this_thread::sleep_for(10ms);
  // If running() has already reaped the child, this just returns the saved status. It is a raw
  // wait status: exit code 3 reads as 768 on Linux until WEXITSTATUS is applied.
  return stop();
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(mu_);
  // Once reaped, the pid may belong to an unrelated process and must not be signalled again. The
  // lock is held through the grace period, so a concurrent running() waits for the outcome.
  if (reaped_) return status_;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  const auto end = Clock::now() + grace;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // A negative result means there is no child left to wait for, so the loop ends as well.
    if (r == pid_ || r < 0) break;
    if (Clock::now() >= end) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Anything the child left in its group goes too.
  ::kill(-pid_, SIGKILL);
  reaped_ = true;
  status_ = st;
  return st;
}

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "corvane-e2e.XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable buffer. On failure path_ stays empty,
  // which the destructor checks before removing anything.
  if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

namespace {

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // libcurl treats any other count as a write error and aborts the transfer.
  return size * n;
}

}  // namespace

Result<nlohmann::json> jsonRpc(const std::string& url, const std::string& method,
                               const nlohmann::json& params) {
  nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  const std::string body = req.dump();
  std::string response;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("curl_easy_init failed");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy the body, so it must live until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  // Bypasses any proxy set in the environment, which could not reach the test's loopback servers.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Covers transport failures; the HTTP status is not examined, so an error reply with a JSON body
  // is reported through its "error" member below.
  if (rc != CURLE_OK) return fail(method + ": " + curl_easy_strerror(rc));
  try {
    auto j = nlohmann::json::parse(response);
    if (j.contains("error")) return fail(method + ": " + j["error"].dump());
    if (!j.contains("result")) return fail(method + ": no result in " + response);
    // A null result is returned as a success, and waitForReceipt() depends on that.
    return j["result"];
  } catch (const std::exception& e) {
    return fail(method + ": " + e.what());
  }
}

Result<nlohmann::json> waitForReceipt(const std::string& url, const std::string& txHash,
                                      std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    auto r = jsonRpc(url, "eth_getTransactionReceipt", nlohmann::json::array({txHash}));
    if (!r) return r.error();
    // Null means the transaction is not in a block yet. An RPC error, by contrast, ends the wait
    // at once.
    if (!r->is_null()) return *r;
    if (Clock::now() >= end) return fail("no receipt for " + txHash);
    (void)jsonRpc(url, "anvil_mine", nlohmann::json::array({1}));
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace corvane::testsupport
