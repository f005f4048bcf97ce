// The ledger alone: Corvane's insert path (its pool and its insert, as the pipeline calls
// them) against bare Connector/C running the same three statements, each with the same
// number of callers in a closed loop and one connection per caller.
//
//   corvane-bench-ledger --mysql-host H:P --mysql-user U --mysql-password P --mysql-db D
//                        [--concurrency 8] [--duration 3] [--label TEXT]
//
// Prints one JSON line per path: {"mode":"ledger","path":"corvane"|"bare",...,"tps":...}.

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bare_ledger.h"
#include "ledger/mysql_ledger.h"
#include "peer_common.h"

namespace corvane::bench {
namespace {

struct Run {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::string firstError;
};

// `insert(worker, seq)` from `concurrency` threads for `seconds`; an error text or empty.
Run closedLoop(int concurrency, double seconds,
               const std::function<std::string(int, std::uint64_t)>& insert) {
  // Numbers go on across runs, so that no hash repeats in the table.
  static std::atomic<std::uint64_t> seq{0};
  std::atomic<std::uint64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::string firstError;
  const std::int64_t end = monoNs() + static_cast<std::int64_t>(seconds * 1e9);
  std::vector<std::thread> threads;
  for (int w = 0; w < concurrency; ++w) {
    threads.emplace_back([&, w] {
      while (!stop.load()) {
        std::string e = insert(w, seq.fetch_add(1));
        if (monoNs() >= end) break;
        if (e.empty()) {
          done.fetch_add(1);
        } else {
          failed.fetch_add(1);
          std::lock_guard lock(mu);
          if (firstError.empty()) firstError = e;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return {done.load(), failed.load(), firstError};
}

int run(int argc, char** argv) {
  const std::string host = argOf(argc, argv, "--mysql-host", "127.0.0.1:3306");
  const std::string user = argOf(argc, argv, "--mysql-user", "");
  const std::string password = argOf(argc, argv, "--mysql-password", "");
  const std::string db = argOf(argc, argv, "--mysql-db", "");
  const int concurrency = std::stoi(argOf(argc, argv, "--concurrency", "8"));
  const double seconds = std::stod(argOf(argc, argv, "--duration", "3"));
  const std::string label = argOf(argc, argv, "--label", "");
  const std::string prefix = std::to_string(monoNs());
  auto hashOf = [&](const char* path, std::uint64_t seq) {
    return std::string("0x") + path + "-" + prefix + "-" + std::to_string(seq);
  };
  auto print = [&](const char* path, const Run& r) {
    nlohmann::ordered_json out = {{"mode", "ledger"},
                                  {"label", label},
                                  {"path", path},
                                  {"concurrency", concurrency},
                                  {"seconds", seconds},
                                  {"inserts", r.done},
                                  {"errors", r.failed},
                                  {"first_error", r.firstError},
                                  {"tps", static_cast<double>(r.done) / seconds}};
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
  };

  conf::MysqlSetting setting{user, password, host, db};
  auto ledger = ledger::openLedger(setting);
  if (!ledger) {
    std::fprintf(stderr, "ledger: %s\n", ledger.error().message().c_str());
    return 1;
  }
  // Warm both paths' connections first, as a serving Corvane has them.
  auto corvaneInsert = [&](int, std::uint64_t seq) -> std::string {
    ledger::TransferRecord record;
    record.TxId = "ledger-bench";
    record.Network = "eth";
    record.Coin = "eth";
    record.From = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
    record.To = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
    record.Amount = std::to_string(seq);
    record.TxHash = hashOf("c", seq);
    auto saved = (*ledger)->insert(record);
    return saved ? std::string() : saved.error().message();
  };
  closedLoop(concurrency, 0.3, corvaneInsert);
  print("corvane", closedLoop(concurrency, seconds, corvaneInsert));
  // Its idle connections are closed before the bare ones open, as if the two ran apart.
  ledger->reset();

  std::vector<std::unique_ptr<BareLedger>> bare;
  for (int i = 0; i < concurrency; ++i) {
    bare.push_back(std::make_unique<BareLedger>());
    if (auto e = bare.back()->open(host, user, password, db); !e.empty()) {
      std::fprintf(stderr, "ledger: %s\n", e.c_str());
      return 1;
    }
  }
  auto bareInsert = [&](int w, std::uint64_t seq) {
    return bare[static_cast<std::size_t>(w)]->insert(
        {"ledger-bench", "eth", "eth", "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",
         "0x70997970C51812dc3A010C7d01b50e0d17dc79C8", std::to_string(seq), hashOf("b", seq)});
  };
  closedLoop(concurrency, 0.3, bareInsert);
  print("bare", closedLoop(concurrency, seconds, bareInsert));
  return 0;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) { return corvane::bench::run(argc, argv); }
