#pragma once
// A MariaDB server of one test's own, for tests that stop and start the database under a
// running Corvane (the shared server of scripts/test must stay up for everyone else).
// Set up by tests/support/peers/mariadb.sh in a directory of the test's; restarted on
// the same port with the same data.

#include <memory>
#include <string>

#include "common/result.h"
#include "support/stack.h"

namespace corvane::testsupport {

class PrivateMariadb {
 public:
  // `script` is the path of tests/support/peers/mariadb.sh; `dir` a scratch directory.
  [[nodiscard]] static Result<std::unique_ptr<PrivateMariadb>> start(const std::string& script,
                                                                     const std::string& dir);
  ~PrivateMariadb();
  PrivateMariadb(const PrivateMariadb&) = delete;
  PrivateMariadb& operator=(const PrivateMariadb&) = delete;

  // Shuts the server down and waits until it is gone.
  [[nodiscard]] Status stop();
  // Starts it again on the same port and data; returns once it accepts connections.
  [[nodiscard]] Status restart();

  std::string host;  // 127.0.0.1:PORT
  std::string user;
  std::string password;
  std::string db;

 private:
  PrivateMariadb() = default;
  std::string script_;
  std::string dir_;
  std::unique_ptr<ChildProcess> restarted_;
  bool running_ = false;
};

}  // namespace corvane::testsupport
