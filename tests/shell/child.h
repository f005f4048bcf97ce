#pragma once
// Runs the built corvane binary as a child process in a scratch working directory,
// with bounded waits; the child is killed when the test lets go of it.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.grpc.pb.h"
#include "support/grpc_raw.h"
#include "support/transfer_request.h"

extern char** environ;

namespace corvane::shelltest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef CORVANE_BIN
#error "CORVANE_BIN must name the corvane binary"
#endif

constexpr auto kWait = 30s;  // upper bound for anything a child should do quickly

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of the binary in a fresh working directory; killed when the object goes.
class Child {
 public:
  // `files` are written into the child's working directory before it starts.
  // With `program` false, args[0] is the program to run instead of corvane.
  explicit Child(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                 std::map<std::string, std::string> files = {}, bool program = true) {
    std::string tmpl = (fs::temp_directory_path() / "corvane-shell-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    for (const auto& [name, text] : files) std::ofstream(dir_ / name, std::ios::binary) << text;
    if (program) args.insert(args.begin(), CORVANE_BIN);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      // The child sees none of our own variables but those a test sets.
      if (std::string_view(*e).substr(0, 8) != "CORVANE_") envs.emplace_back(*e);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
    std::string cwd = dir_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0) {
        ::_exit(127);
      }
      // Nothing of the test process (fake nodes' sockets) leaks into the child.
      ::close_range(3, ~0U, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  int pid() const { return pid_; }
  std::string out() const { return slurp(dir_ / "stdout"); }
  std::string err() const { return slurp(dir_ / "stderr"); }

  // The exit status, or -1 when the child did not end within kWait (it is then killed).
  int wait() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // Waits until standard error holds `text`; false when the child ended or kWait passed.
  bool waitForErr(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (err().find(text) != std::string::npos) return true;
      if (!running()) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The TCP ports the child listens on, from its socket descriptors and /proc/net.
  std::set<int> listeningPorts() const {
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      auto target = fs::read_symlink(fd.path(), ec).string();
      if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode;
        if (state == "0A" && inodes.count(inode)) {
          ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
      }
    }
    return ports;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

// A port that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A gRPC client of the child on `port`.
struct Client {
  explicit Client(int port)
      : channel(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                      ::grpc::InsecureChannelCredentials())),
        stub(::service::Corvane::NewStub(channel)) {}

  ::grpc::Status transfer(const ::service::TransferRequest& req,
                          ::service::TransferResponse& resp) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    return stub->Transfer(&ctx, req, &resp);
  }

  ::grpc::Status raw(const std::string& method, const std::string& bytes) {
    return testsupport::rawUnaryCall(channel, method, bytes, kWait);
  }

  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<::service::Corvane::Stub> stub;
};

inline ::service::TransferRequest request(std::string network, std::string coin, std::string from,
                                          std::string to, std::string amount) {
  return testsupport::transferRequest("shell-1", std::move(network), std::move(coin),
                                      std::move(from), std::move(to), std::move(amount));
}

inline const std::string kEthLower = "0xdac17f958d2ee523a2206206994597c13d831ec7";
inline const std::string kEthSum = "0xdAC17F958D2ee523a2206206994597C13D831ec7";
inline const std::string kTron = "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t";

}  // namespace corvane::shelltest
