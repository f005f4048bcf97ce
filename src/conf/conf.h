#pragma once
// The configuration record, loaded once by InitConfig before any task of our own
// exists and only read afterwards.

#include <string>
#include <vector>

#include "common/result.h"

namespace corvane::conf {

struct mysqlSetting {
  std::string User;
  std::string Password;
  std::string Host;
  std::string DB;
};

struct Conf {
  mysqlSetting Mysql;
  std::string SealwrightAddr;
  std::vector<std::string> EthRpcAddrs;
  std::vector<std::string> TronRpcAddrs;
};

// The process-wide record. Readers take a copy when they start.
Conf& conf();

// Loads the file at `path` (with its environment overlay, or the example file) and the
// environment overrides into conf().
[[nodiscard]] Status InitConfig(const std::string& path);
// argv[0]; it decides the default environment name ("test" for test binaries).
void setProgramName(const std::string& argv0);

}  // namespace corvane::conf
