/*
 * Runs a throwaway MariaDB server through two different routes. The first launch and its stop go
 * through the shell script, whose printed export lines supply the address and credentials. After
 * stop(), restart() launches mariadbd directly as a ChildProcess on the same data directory and
 * port. From then on restarted_ decides which route a stop takes, while running_ makes a repeated
 * stop() or restart() do nothing.
 */
#include "support/private_mariadb.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>

namespace corvane::testsupport {

namespace {

Result<std::string> runScript(const std::string& script, const std::string& cmd,
                              const std::string& dir) {
  // stderr is merged into the pipe so that a failure carries the script's own messages. Paths sit
  // in single quotes, so they must not contain one.
  const std::string line = "bash '" + script + "' " + cmd + " '" + dir + "' 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return fail("popen failed");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  // This is a wait status, so a non-zero exit and death by a signal both count as failure.
  int rc = ::pclose(p);
  if (rc != 0) return fail("mariadb.sh " + cmd + " failed: " + out);
  return out;
}

}  // namespace

Result<std::unique_ptr<PrivateMariadb>> PrivateMariadb::start(const std::string& script,
                                                              const std::string& dir) {
  auto out = runScript(script, "start", dir);
  if (!out) return out.error();
  std::map<std::string, std::string> exports;
  std::istringstream lines(*out);
  std::string l;
  while (std::getline(lines, l)) {
    if (l.rfind("export ", 0) != 0) continue;
    auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    // For "export A=b" the first '=' is at 8, so the key is substr(7, 1), "A", and the value is
    // "b". Later '=' signs stay in the value.
    exports[l.substr(7, eq - 7)] = l.substr(eq + 1);  // values are plain (hex, host:port)
  }
  std::unique_ptr<PrivateMariadb> db(new PrivateMariadb());
  db->script_ = script;
  db->dir_ = dir;
  db->host = exports["CORVANE_TEST_MYSQL_HOST"];
  db->user = exports["CORVANE_TEST_MYSQL_USER"];
  db->password = exports["CORVANE_TEST_MYSQL_PASSWORD"];
  db->db = exports["CORVANE_TEST_MYSQL_DB"];
  db->running_ = true;
  // Returning here destroys db, and its destructor runs the script's stop on the directory.
  if (db->host.empty()) return fail("mariadb.sh printed no address: " + *out);
  return db;
}

PrivateMariadb::~PrivateMariadb() {
  if (restarted_) restarted_->stop(std::chrono::seconds(30));
  (void)runScript(script_, "stop", dir_);
}

Status PrivateMariadb::stop() {
  if (!running_) return {};
  running_ = false;
  if (restarted_) {
    // mariadbd shuts down cleanly on SIGTERM; the long grace lets it finish before SIGKILL.
    restarted_->stop(std::chrono::seconds(30));
    restarted_.reset();
    return {};
  }
  auto out = runScript(script_, "stop", dir_);
  if (!out) return out.error();
  return {};
}

Status PrivateMariadb::restart() {
  if (running_) return {};
  const std::string base = dir_ + "/mariadb";
  const std::string port = host.substr(host.rfind(':') + 1);
  // As mariadb.sh does: the server runs as whoever runs the tests (root included, which
  // mariadbd otherwise refuses).
  const passwd* me = ::getpwuid(::geteuid());
  const std::string user = me != nullptr && me->pw_name != nullptr ? me->pw_name : "root";
  auto child = ChildProcess::start(
      {"/usr/sbin/mariadbd", "--no-defaults", "--user=" + user, "--datadir=" + base + "/data",
       "--socket=" + base + "/mariadb.sock", "--pid-file=" + base + "/mariadb.pid",
       "--port=" + port, "--bind-address=127.0.0.1", "--skip-name-resolve",
       "--log-error=" + base + "/error.log", "--innodb-buffer-pool-size=64M",
       "--innodb-log-file-size=16M", "--max-connections=500"},
      base + "/restart.log");
  if (!child) return child.error();
  // Stored before the wait, so that a server that does not come up in time is still stopped by the
  // destructor.
  restarted_ = std::move(*child);
  if (auto up = waitForPort(host, std::chrono::seconds(60)); !up) return up;
  running_ = true;
  return {};
}

}  // namespace corvane::testsupport
