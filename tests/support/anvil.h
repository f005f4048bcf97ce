#pragma once
// Helpers for the tests that run against anvil, the real Ethereum node that
// tests/support/peers/anvil.sh starts: where it listens, raw JSON-RPC calls for setting
// up and checking state, and extra anvil processes of a test's own.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "chain/eth/address.h"
#include "common/bigint.h"
#include "common/result.h"
#include "support/env.h"

namespace corvane::testsupport {

struct AnvilEnv {
  std::string http;  // CORVANE_TEST_ANVIL_HTTP
  std::string ws;    // CORVANE_TEST_ANVIL_WS
  std::string ipc;   // CORVANE_TEST_ANVIL_IPC
  std::string bin;   // CORVANE_ANVIL_BIN (may be empty)
};

// The shared node's addresses; fails naming the missing variable.
[[nodiscard]] Result<AnvilEnv> anvilEnvironment();

// One JSON-RPC call over HTTP; the "result" member or the failure.
[[nodiscard]] Result<nlohmann::ordered_json> anvilCall(
    const std::string& httpUrl, const std::string& method,
    nlohmann::ordered_json params = nlohmann::ordered_json::array());
[[nodiscard]] Status anvilMine(const std::string& httpUrl, std::uint64_t blocks = 1);
[[nodiscard]] Status anvilSetCode(const std::string& httpUrl, const eth::Address& at,
                                  const Bytes& code);
[[nodiscard]] Status anvilSetBalance(const std::string& httpUrl, const eth::Address& who,
                                     const BigInt& wei);
[[nodiscard]] Result<BigInt> ethGetBalance(const std::string& httpUrl, const eth::Address& who);
[[nodiscard]] Result<Bytes> ethCall(const std::string& httpUrl, const eth::Address& to,
                                    const Bytes& data);
[[nodiscard]] Result<std::uint64_t> ethBlockNumber(const std::string& httpUrl);
// The receipt object, or null while the transaction is not mined.
[[nodiscard]] Result<nlohmann::ordered_json> ethGetTransactionReceipt(const std::string& httpUrl,
                                                                      const std::string& txHash);

// An anvil process of the test's own (chain id 1 unless asked otherwise, a free loopback
// port, an IPC socket in a fresh temporary folder), stopped by the destructor.
class AnvilProcess {
 public:
  AnvilProcess() = default;
  ~AnvilProcess();
  AnvilProcess(const AnvilProcess&) = delete;
  AnvilProcess& operator=(const AnvilProcess&) = delete;
  // Starts `bin` and waits (bounded) until it answers.
  [[nodiscard]] Status start(const std::string& bin, std::uint64_t chainId = 1);
  std::string http() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ws() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  std::string ipc() const { return dir_ + "/anvil.ipc"; }

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
};

}  // namespace corvane::testsupport

// In a test body: binds `env` to the anvil environment, or fails the test (skips only
// when CORVANE_ALLOW_SKIP=1).
#define CORVANE_ANVIL_ENV(env)                                                               \
  auto env##_result = ::corvane::testsupport::anvilEnvironment();                            \
  if (!env##_result) {                                                                       \
    if (::corvane::testsupport::allowSkip()) GTEST_SKIP() << env##_result.error().message(); \
    FAIL() << env##_result.error().message() << " (scripts/test starts anvil)";              \
  }                                                                                          \
  const ::corvane::testsupport::AnvilEnv& env = *env##_result
