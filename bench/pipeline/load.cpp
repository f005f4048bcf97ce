// The load generator of the pipeline benchmark, closed-loop: a fixed number of transfers
// in flight, each one replaced as soon as it is answered.
//
//   corvane-bench-load corvane   --target H:P ...   transfers through Corvane
//   corvane-bench-load checkfail --target H:P ...   requests every check refuses
//   corvane-bench-load floor     ...                the same downstream calls and ledger
//                                                   statements made directly, no Corvane
//   corvane-bench-load stages    --target H:P ...   one in flight, laid against the peers'
//                                                   traces: where a transfer's time goes
//   corvane-bench-load report FILE                  the table of a run's JSON lines
//
// Each measuring mode prints one JSON object: transfers/s, latency percentiles, and the CPU
// time and resident memory of every process named with --pids NAME=PID,...
// Options: --chain eth|tron|mix --concurrency N --duration S --warmup S --label TEXT.

#include <curl/curl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "bare_ledger.h"
#include "chain/tron/address.h"
#include "common/hex.h"
#include "corvane.grpc.pb.h"
#include "peer_common.h"
#include "report.h"
#include "sealwright.grpc.pb.h"
#include "tron/api.grpc.pb.h"

namespace corvane::bench {
namespace {

using nlohmann::ordered_json;

// ---------------------------------------------------------------- options and processes

struct Options {
  // Keys are stored without their leading dashes.
  std::map<std::string, std::string> values;
  std::string get(const std::string& k, const std::string& fallback = "") const {
    auto it = values.find(k);
    return it == values.end() ? fallback : it->second;
  }
  double num(const std::string& k, double fallback) const {
    auto it = values.find(k);
    // Numbers pass through a double, so "1e6" is accepted and whole values are exact up to 2^53;
    // std::stod throws on text that is no number.
    return it == values.end() ? fallback : std::stod(it->second);
  }
};

Options parseOptions(int argc, char** argv, int first) {
  Options o;
  // Arguments are taken two at a time, so "--chain eth" becomes chain = eth. A last name without a
  // value is dropped, and a repeated option keeps its last value.
  for (int i = first; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) == 0) k = k.substr(2);
    o.values[k] = argv[i + 1];
  }
  return o;
}

// "a=1,b=2" as pairs.
std::vector<std::pair<std::string, std::string>> pairsOf(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    auto eq = item.find('=');
    // Items without '=' are passed over. The first '=' splits, so a value may contain others.
    if (eq != std::string::npos) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  return out;
}

struct ProcSample {
  double cpuMs = 0;
  double rssMiB = 0;
};

// CPU time (user + system, all threads) and resident set of a process, from /proc.
ProcSample sampleProcess(int pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or parentheses, so counting
  // starts after the last one.
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::stringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    std::string tok;
    while (fields >> tok) f.push_back(tok);
    if (f.size() > 12) {
      static const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
      // The text after the name starts at field 3 of the stat line, so f[11] and f[12] are fields
      // 14 and 15, user and system time in clock ticks. At 100 ticks a second, one tick is 10 ms.
      s.cpuMs = (std::stod(f[11]) + std::stod(f[12])) * tick;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this in kB: 204800 becomes 200 MiB. A process that is gone has no such file
    // and keeps the zeros.
    if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::stod(line.substr(6)) / 1024.0;
  }
  return s;
}

// Samples the named processes at the start and end of the measured window, and their
// resident memory every 100 ms in between.
class ProcessWatch {
 public:
  explicit ProcessWatch(const std::string& pids) {
    for (auto& [name, pid] : pairsOf(pids)) procs_.push_back({name, std::stoi(pid), {}, {}, 0});
    // The generator itself: a saturated generator would make any ratio meaningless.
    procs_.push_back({"load", static_cast<int>(getpid()), {}, {}, 0});
  }
  void begin() {
    // The first samples are taken before the sampler thread exists, so they need no lock.
    for (auto& p : procs_) {
      p.first = sampleProcess(p.pid);
      p.maxRss = p.first.rssMiB;
    }
    running_ = true;
    sampler_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (running_) {
        // The wait releases the mutex, which is how end() gets in to clear `running_`. The
        // notification cuts the wait short, so end() need not sit out the 100 ms.
        cv_.wait_for(lock, std::chrono::milliseconds(100));
        for (auto& p : procs_) p.maxRss = std::max(p.maxRss, sampleProcess(p.pid).rssMiB);
      }
    });
  }
  void end() {
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    cv_.notify_all();
    // After the join nobody else touches `procs_`, so the last samples are taken without the lock.
    if (sampler_.joinable()) sampler_.join();
    for (auto& p : procs_) {
      p.last = sampleProcess(p.pid);
      p.maxRss = std::max(p.maxRss, p.last.rssMiB);
    }
  }
  // Meant for after end(), when both samples are there. 6000 ms of CPU over 3 seconds is 2 cores,
  // and over 1200 transfers 5 ms each. Zero seconds or zero transfers give 0 instead of a division
  // by zero, which the idle mode relies on.
  ordered_json json(double seconds, std::uint64_t transfers) const {
    ordered_json out = ordered_json::object();
    for (const auto& p : procs_) {
      double ms = p.last.cpuMs - p.first.cpuMs;
      out[p.name] = {
          {"cpu_ms", ms},
          {"cores", seconds > 0 ? ms / 1000.0 / seconds : 0.0},
          {"cpu_ms_per_transfer", transfers > 0 ? ms / static_cast<double>(transfers) : 0.0},
          {"rss_mib_start", p.first.rssMiB},
          {"rss_mib_max", p.maxRss}};
    }
    return out;
  }

 private:
  // The constructor fills this by position, so the order of the fields matters there.
  struct Proc {
    std::string name;
    int pid;
    ProcSample first, last;
    double maxRss;
  };
  std::vector<Proc> procs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::thread sampler_;
};

// ---------------------------------------------------------------- latencies

class Latencies {
 public:
  // All slots are allocated up front, so recording during the run needs neither a lock nor an
  // allocation. At 1 << 22 slots of 8 bytes that is 32 MiB, which counts in the generator's own
  // resident memory.
  explicit Latencies(std::size_t capacity) : ns_(capacity) {}
  void add(std::int64_t ns) {
    // The counter hands each caller a slot of its own, so threads never write the same one. Past
    // the capacity a latency is still counted but not stored.
    std::size_t i = n_.fetch_add(1, std::memory_order_relaxed);
    if (i < ns_.size()) ns_[i] = ns;
  }
  std::uint64_t count() const { return n_.load(); }
  ordered_json json() {
    // To be called after the recording threads are joined, since the slots themselves are not
    // synchronized. The counter can exceed the capacity, hence the minimum.
    std::size_t n = std::min<std::size_t>(n_.load(), ns_.size());
    std::vector<std::int64_t> v(ns_.begin(), ns_.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(v.begin(), v.end());
    auto pct = [&](double p) {
      if (v.empty()) return 0.0;
      // The index is p times the count, rounded down: for 200 values p50 reads index 100 of the
      // sorted list. The minimum keeps the index inside the list.
      std::size_t i =
          std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
      return static_cast<double>(v[i]) / 1e6;
    };
    double sum = 0;
    for (auto x : v) sum += static_cast<double>(x);
    return {{"p50_ms", pct(0.50)},
            {"p90_ms", pct(0.90)},
            {"p99_ms", pct(0.99)},
            {"mean_ms", v.empty() ? 0.0 : sum / static_cast<double>(v.size()) / 1e6}};
  }

 private:
  std::vector<std::int64_t> ns_;
  std::atomic<std::uint64_t> n_{0};
};

// The measured window: completions that end inside it count.
struct Window {
  std::int64_t start = 0;
  std::int64_t end = 0;
  // The start belongs to the window and the end does not. A call sent during the warm-up counts if
  // its answer falls inside.
  bool inside(std::int64_t t) const { return t >= start && t < end; }
};

// The counters are atomic, while the text needs the mutex. Only the first error is kept, as one
// example for the report.
struct Outcome {
  std::atomic<std::uint64_t> ok{0};
  std::atomic<std::uint64_t> failed{0};
  std::mutex mu;
  std::string firstError;
  void fail(const std::string& why) {
    failed.fetch_add(1);
    std::lock_guard lock(mu);
    if (firstError.empty()) firstError = why;
  }
};

// What every closed-loop run reports first, in this order, then its latencies.
ordered_json runReport(const char* mode, const Options& o, const std::string& chain,
                       int concurrency, double seconds, const Outcome& outcome, Latencies& lat) {
  // `firstError` is read without its lock, so the worker threads must have been joined by now.
  // Failed transfers are listed but do not add to the rate: 3000 good ones in 3 seconds are 1000
  // tps.
  const std::uint64_t done = outcome.ok.load();
  ordered_json out = {{"mode", mode},
                      {"label", o.get("label")},
                      {"chain", chain},
                      {"concurrency", concurrency},
                      {"seconds", seconds},
                      {"transfers", done},
                      {"errors", outcome.failed.load()},
                      {"first_error", outcome.firstError},
                      {"tps", static_cast<double>(done) / seconds}};
  out.update(lat.json());
  return out;
}

// ---------------------------------------------------------------- requests

struct Parties {
  std::string ethFrom, ethTo, tronFrom, tronTo;
};

// The recipients have defaults, but the senders do not and are empty unless given on the command
// line.
Parties partiesOf(const Options& o) {
  return {o.get("eth-from"), o.get("eth-to", "0x70997970C51812dc3A010C7d01b50e0d17dc79C8"),
          o.get("tron-from"), o.get("tron-to", "TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t")};
}

// Which chain the request of sequence number `seq` goes to.
bool isEth(const std::string& chain, std::uint64_t seq) {
  // In a mix the even numbers go to Ethereum and all others to TRON, so the two chains take turns
  // as numbers are handed out.
  return chain == "eth" || (chain == "mix" && seq % 2 == 0);
}

// Each amount is new, so that each transaction (and its hash, unique in the ledger) is.
void fillRequest(::service::TransferRequest& req, const Parties& p, const std::string& chain,
                 std::uint64_t amountBase, std::uint64_t seq, bool checkFail) {
  const bool eth = isEth(chain, seq);
  req.set_id("bench-" + std::to_string(amountBase + seq));
  // "bitcoin" is neither chain, which is what draws the 1008 answer that runCorvane expects in
  // this mode.
  req.set_network(checkFail ? "bitcoin" : eth ? "eth" : "tron");
  req.set_coin(eth ? "eth" : "trx");
  req.set_from(eth ? p.ethFrom : p.tronFrom);
  req.set_to(eth ? p.ethTo : p.tronTo);
  // With a base of 1000000, number 7 asks for the amount 1000007 under the id bench-1000007.
  req.set_amount(std::to_string(amountBase + seq));
}

// A generator's call waits for its channel to connect instead of failing at once: a
// connection attempt that fails (seen now and then on loopback under load, for one of a
// run's channels) would otherwise turn that channel's callers into a loop of instant
// errors during gRPC's reconnection backoff, and the run would keep fewer transfers in
// flight than it says.
void prepare(grpc::ClientContext& ctx, std::chrono::seconds timeout) {
  // The deadline also bounds the wait for a connection; without one, a wait-for-ready call to a
  // dead target would hang.
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  ctx.set_wait_for_ready(true);
}

std::shared_ptr<grpc::Channel> channelTo(const std::string& target) {
  grpc::ChannelArguments args;
  // One connection per generator channel, not one shared with other channels.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// ---------------------------------------------------------------- closed loop over Corvane

int runCorvane(const Options& o, bool checkFail) {
  const std::string chain = o.get("chain", "eth");
  const int concurrency = static_cast<int>(o.num("concurrency", 1));
  const double seconds = o.num("duration", 3);
  const double warmup = o.num("warmup", 1);
  const std::uint64_t amountBase = static_cast<std::uint64_t>(o.num("amount-base", 1000000));
  const Parties parties = partiesOf(o);
  // Several connections, as several callers would open: one HTTP/2 connection is read by
  // one thread at a time on each side, which would make the connection the limit.
  const int channels = static_cast<int>(o.num("channels", std::min(concurrency, 8)));
  std::vector<std::unique_ptr<::service::Corvane::Stub>> stubs;
  for (int i = 0; i < channels; ++i) {
    stubs.push_back(::service::Corvane::NewStub(channelTo(o.get("target"))));
  }

  Latencies lat(1 << 22);
  Outcome outcome;
  Window window;
  std::atomic<std::uint64_t> seq{0};
  std::atomic<bool> stop{false};
  // The answer code that counts as success: a refusal is the right outcome for a checkfail run.
  const std::string want = checkFail ? "1008" : "200";

  // One thread per transfer in flight, each waiting for its answer before it sends the
  // next: gRPC's synchronous client measured faster here than its callback API.
  ProcessWatch watch(o.get("pids"));
  const std::int64_t t0 = monoNs();
  // Threads start at once, but nothing counts until the warm-up has passed, so connection setup
  // stays out of the figures.
  window.start = t0 + static_cast<std::int64_t>(warmup * 1e9);
  window.end = window.start + static_cast<std::int64_t>(seconds * 1e9);
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    // Callers are spread over the channels by remainder: 16 threads on 8 channels are two on each.
    // The stub is captured by value because `i` changes while the threads run.
    threads.emplace_back([&, stub = stubs[static_cast<std::size_t>(i) % stubs.size()].get()] {
      ::service::TransferRequest req;
      ::service::TransferResponse resp;
      while (!stop.load(std::memory_order_relaxed)) {
        grpc::ClientContext ctx;
        prepare(ctx, std::chrono::seconds(60));
        // The response object is reused, so the previous answer is wiped before each call.
        resp.Clear();
        // The shared counter gives each request a number no other thread of this run has.
        fillRequest(req, parties, chain, amountBase, seq.fetch_add(1), checkFail);
        const std::int64_t start = monoNs();
        grpc::Status st = stub->Transfer(&ctx, req, &resp);
        const std::int64_t end = monoNs();
        // Outside the window neither successes nor errors count, so a failure during the warm-up
        // does not show in the report.
        if (!window.inside(end)) continue;
        if (!st.ok()) {
          outcome.fail("rpc: " + st.error_message());
        } else if (resp.code() != want) {
          outcome.fail(resp.code() + " " + resp.msg());
        } else {
          outcome.ok.fetch_add(1, std::memory_order_relaxed);
          lat.add(end - start);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(window.start - monoNs()));
  watch.begin();
  std::this_thread::sleep_for(std::chrono::nanoseconds(window.end - monoNs()));
  // CPU is sampled before the threads are told to stop, so the wind-down is not charged to the
  // measured window.
  watch.end();
  stop = true;
  // Each thread still finishes the call it is in. Such an answer comes after the window and is
  // ignored.
  for (auto& t : threads) t.join();
  const std::uint64_t done = outcome.ok.load();
  ordered_json out =
      runReport(checkFail ? "checkfail" : "corvane", o, chain, concurrency, seconds, outcome, lat);
  out["procs"] = watch.json(seconds, done);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// ---------------------------------------------------------------- the floor

// A TRON address text to its 21 bytes; empty for a text that is not one.
std::string tronAddressBytes(const std::string& text) {
  auto a = tron::decodeAddress(text);
  return a ? toString(*a) : std::string();
}

std::string bytesOfHex(const std::string& hex) {
  auto b = hexDecode(hex);
  // Text that is not valid hex gives an empty string.
  return b ? toString(*b) : std::string();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  // A file that cannot be opened reads as empty, which runFloor checks for.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The steps whose time the floor (and the stage breakdown) reports.
enum Step { kSender, kBuild, kSign, kSubmit, kLedger, kSteps };
constexpr const char* kStepNames[kSteps] = {"sender check", "build", "sign", "submit", "ledger"};

// `ns` sums each step over the successful transfers inside the window, and `n` counts those
// transfers, so their quotient is the average.
struct StepTotals {
  std::atomic<std::int64_t> ns[kSteps] = {};
  std::atomic<std::uint64_t> n{0};
};

// One worker's own connections: a kept-alive libcurl handle, a ledger connection with
// the insert prepared once.
class FloorWorker {
 public:
  // A failed ledger connection cannot be returned from here, so it is kept for error(), which
  // runFloor checks before it starts any thread. The stubs are only referenced and must outlive
  // the worker.
  FloorWorker(const Options& o, ::service::Sealwright::Stub& seal, protocol::Wallet::Stub& wallet)
      : seal_(seal), wallet_(wallet), url_(o.get("eth-url")) {
    curl_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    // Keeps libcurl from using signals for timeouts, which is needed when several threads use it.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
    // libcurl keeps the address of `body_`, so a worker must not move; runFloor holds each one by
    // pointer.
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 30000L);
    // An empty proxy overrides proxy settings from the environment, so the calls go straight to
    // the node.
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");

    error_ = ledger_.open(o.get("mysql-host", "127.0.0.1:3306"), o.get("mysql-user"),
                          o.get("mysql-password"), o.get("mysql-db"));
  }
  ~FloorWorker() {
    // The handle refers to the header list without copying it, so the handle goes first.
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  const std::string& error() const { return error_; }

  // One transfer's downstream work; the error text, or empty. Adds each step's time.
  std::string transfer(bool eth, const Parties& p, const std::string& ethTx, std::uint64_t seq,
                       std::int64_t (&steps)[kSteps]) {
    std::int64_t t = monoNs();
    // Charges the time since the previous lap to one step and restarts the clock. Laps at 2, 5 and
    // 9 ms after the start give steps of 2, 3 and 4 ms. An early error return leaves the later
    // steps untouched, and the caller discards the steps of a failed transfer.
    auto lap = [&](Step s) {
      std::int64_t now = monoNs();
      steps[s] += now - t;
      t = now;
    };
    const std::string& from = eth ? p.ethFrom : p.tronFrom;
    const std::string amount = std::to_string(seq);
    {
      grpc::ClientContext ctx;
      prepare(ctx, std::chrono::seconds(60));
      ::service::GetIndexRequest req;
      req.set_network(eth ? "eth" : "tron");
      req.set_address(from);
      ::service::KeyResponse resp;
      auto st = seal_.GetIndex(&ctx, req, &resp);
      // Both levels are checked: the call itself can fail, or it can succeed and carry a code
      // other than 200.
      if (!st.ok() || resp.code() != "200") return "GetIndex: " + st.error_message() + resp.msg();
    }
    lap(kSender);
    std::string signedTx;
    if (eth) {
      const std::string lowerFrom = lower(from);
      // The four requests are posted one after another, so the build step is the sum of their
      // round trips. `seq` already includes the amount base: 1000000 goes out as the value
      // 0xf4240.
      const std::string calls[] = {
          R"({"id":1,"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["latest",false]})",
          R"({"id":2,"jsonrpc":"2.0","method":"eth_maxPriorityFeePerGas"})",
          R"({"id":3,"jsonrpc":"2.0","method":"eth_estimateGas","params":[{"from":")" + lowerFrom +
              R"(","to":")" + lower(p.ethTo) + R"(","value":"0x)" + hexNumber(seq) + R"("}]})",
          R"({"id":4,"jsonrpc":"2.0","method":"eth_getTransactionCount","params":[")" + lowerFrom +
              R"(","pending"]})",
      };
      for (const auto& c : calls) {
        if (auto e = post(c); !e.empty()) return e;
      }
      lap(kBuild);
      ::service::SignResponse resp;
      if (auto e = sign("eth", from, ethTx, resp); !e.empty()) return e;
      signedTx = resp.signedtx();
      lap(kSign);
      // The binary form of a signed ETH transfer is about this long.
      static const std::string raw = "0x02f873" + std::string(226, 'a');
      if (auto e = post(R"({"id":5,"jsonrpc":"2.0","method":"eth_sendRawTransaction","params":[")" +
                        raw + R"("]})");
          !e.empty()) {
        return e;
      }
      lap(kSubmit);
    } else {
      protocol::TransferContract contract;
      contract.set_owner_address(tronAddressBytes(from));
      contract.set_to_address(tronAddressBytes(p.tronTo));
      contract.set_amount(static_cast<std::int64_t>(seq));
      protocol::TransactionExtention built;
      {
        grpc::ClientContext ctx;
        prepare(ctx, std::chrono::seconds(5));
        auto st = wallet_.CreateTransaction2(&ctx, contract, &built);
        if (!st.ok()) return "CreateTransaction2: " + st.error_message();
      }
      lap(kBuild);
      ::service::SignResponse resp;
      // The signer takes text, so the transaction that the node built is serialized and
      // hex-encoded. The signed form comes back as hex and is turned into a message again for the
      // broadcast.
      if (auto e = sign("tron", from, hexEncode(built.transaction().SerializeAsString()), resp);
          !e.empty()) {
        return e;
      }
      protocol::Transaction signedMsg;
      signedMsg.ParseFromString(bytesOfHex(resp.signedtx()));
      lap(kSign);
      grpc::ClientContext ctx;
      prepare(ctx, std::chrono::seconds(5));
      protocol::Return ret;
      auto st = wallet_.BroadcastTransaction(&ctx, signedMsg, &ret);
      // A refusal by the node arrives as a successful call whose `result` is false.
      if (!st.ok() || !ret.result()) return "BroadcastTransaction: " + st.error_message();
      signedTx = hexEncode(built.txid());
      lap(kSubmit);
    }
    char hash[80];
    // Makes a text as long as a real hash: 0xf1 and 62 digits, 66 characters in all, with the
    // number at the end. The number differs for each transfer of a run, and so does the hash.
    std::snprintf(hash, sizeof hash, "0xf1%062llx", static_cast<unsigned long long>(seq));
    // The values are given by position and must follow the field order of BareLedger::Row.
    if (auto e = ledger_.insert({"floor-" + amount, eth ? "eth" : "tron", eth ? "eth" : "trx", from,
                                 eth ? p.ethTo : p.tronTo, amount, hash});
        !e.empty()) {
      return e;
    }
    lap(kLedger);
    return {};
  }

 private:
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    // libcurl may deliver one reply in several pieces, so they are appended. Returning any other
    // count would make it abort the transfer.
    return size * n;
  }
  static std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char can have.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string hexNumber(std::uint64_t v) {
    // Room for the 16 digits of the largest 64-bit value and the closing null.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
  }

  std::string post(const std::string& request) {
    // onBody only appends, so the previous reply has to be cleared here.
    body_.clear();
    // libcurl does not copy this text, so `request` must stay alive until curl_easy_perform
    // returns.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) return std::string("post: ") + curl_easy_strerror(rc);
    // With the last argument false, bad JSON gives a discarded value instead of an exception. A
    // JSON-RPC error has no "result" and is reported as a failure too, together with the reply's
    // text.
    auto doc = nlohmann::json::parse(body_, nullptr, false);
    if (doc.is_discarded() || !doc.contains("result")) return "post: no result in " + body_;
    return {};
  }

  std::string sign(const char* network, const std::string& from, const std::string& tx,
                   ::service::SignResponse& resp) {
    grpc::ClientContext ctx;
    prepare(ctx, std::chrono::seconds(60));
    ::service::SignRequest req;
    req.set_network(network);
    req.set_sender(from);
    req.set_tx(tx);
    auto st = seal_.Sign(&ctx, req, &resp);
    if (!st.ok() || resp.code() != "200") return "Sign: " + st.error_message() + resp.msg();
    return {};
  }

  ::service::Sealwright::Stub& seal_;
  protocol::Wallet::Stub& wallet_;
  std::string url_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string body_;
  BareLedger ledger_;
  std::string error_;
};

int runFloor(const Options& o) {
  const std::string chain = o.get("chain", "eth");
  const int concurrency = static_cast<int>(o.num("concurrency", 1));
  const double seconds = o.num("duration", 3);
  const double warmup = o.num("warmup", 1);
  const std::uint64_t amountBase = static_cast<std::uint64_t>(o.num("amount-base", 1000000));
  const Parties parties = partiesOf(o);
  const std::string ethTx = readFile(o.get("eth-tx"));
  // Only a pure TRON run can do without the Ethereum text to sign.
  if (chain != "tron" && ethTx.empty()) {
    std::fprintf(stderr, "floor: --eth-tx FILE (an exchange text to sign) is required\n");
    return 2;
  }
  // Both libraries are initialized here, before any worker thread exists, because neither setup is
  // meant to race with other uses of its library.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  mysql_library_init(0, nullptr, nullptr);
  // All workers share these two stubs, and with them one channel per service; gRPC stubs may be
  // used from several threads.
  auto seal = ::service::Sealwright::NewStub(channelTo(o.get("sealwright")));
  auto wallet = protocol::Wallet::NewStub(channelTo(o.get("tron")));

  // The database connections are opened and the inserts prepared before the clock starts, so a
  // slow connect does not eat into the warm-up.
  std::vector<std::unique_ptr<FloorWorker>> workers;
  for (int i = 0; i < concurrency; ++i) {
    workers.push_back(std::make_unique<FloorWorker>(o, *seal, *wallet));
    if (!workers.back()->error().empty()) {
      std::fprintf(stderr, "floor: %s\n", workers.back()->error().c_str());
      return 1;
    }
  }
  Latencies lat(1 << 22);
  Outcome outcome;
  StepTotals totals;
  Window window;
  std::atomic<std::uint64_t> seq{0};
  std::atomic<bool> stop{false};
  const std::int64_t t0 = monoNs();
  window.start = t0 + static_cast<std::int64_t>(warmup * 1e9);
  window.end = window.start + static_cast<std::int64_t>(seconds * 1e9);
  std::vector<std::thread> threads;
  for (auto& w : workers) {
    threads.emplace_back([&, worker = w.get()] {
      while (!stop.load()) {
        std::uint64_t n = seq.fetch_add(1);
        std::int64_t steps[kSteps] = {};
        const std::int64_t start = monoNs();
        // The counter picks the chain, while the amount and hash come from the base plus the
        // counter.
        std::string e = worker->transfer(isEth(chain, n), parties, ethTx, amountBase + n, steps);
        const std::int64_t end = monoNs();
        if (!window.inside(end)) continue;
        if (!e.empty()) {
          outcome.fail(e);
          continue;
        }
        outcome.ok.fetch_add(1);
        lat.add(end - start);
        // Steps are added only for transfers that count, so the averages below rest on the same
        // set as the latencies.
        for (int s = 0; s < kSteps; ++s) totals.ns[s].fetch_add(steps[s]);
        totals.n.fetch_add(1);
      }
    });
  }
  ProcessWatch watch(o.get("pids"));
  std::this_thread::sleep_for(std::chrono::nanoseconds(window.start - monoNs()));
  watch.begin();
  std::this_thread::sleep_for(std::chrono::nanoseconds(window.end - monoNs()));
  watch.end();
  stop = true;
  for (auto& t : threads) t.join();
  const std::uint64_t done = outcome.ok.load();
  ordered_json steps = ordered_json::object();
  for (int s = 0; s < kSteps; ++s) {
    // Nanoseconds summed, divided by the transfers and turned into milliseconds: 6e9 ns over 3000
    // transfers is 2 ms. Without a transfer the step shows 0.
    steps[kStepNames[s]] =
        totals.n ? static_cast<double>(totals.ns[s].load()) / static_cast<double>(totals.n) / 1e6
                 : 0.0;
  }
  ordered_json out = runReport("floor", o, chain, concurrency, seconds, outcome, lat);
  out["steps_ms"] = steps;
  out["procs"] = watch.json(seconds, done);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// ---------------------------------------------------------------- stage breakdown

struct TraceEvent {
  // `arrive` and `leave` are compared with this process's own times, so peers must record them on
  // the same clock, on the same machine.
  std::string peer, method;
  std::int64_t arrive, leave;
};

std::vector<TraceEvent> collectTraces(const std::string& traces, bool fresh) {
  std::vector<TraceEvent> out;
  for (auto& [pidText, path] : pairsOf(traces)) {
    // The old file is removed first, so that its reappearance shows that the peer has answered the
    // signal.
    std::remove(path.c_str());
    kill(std::stoi(pidText), SIGUSR1);
    // The peer writes the file from its signal thread; a bounded wait for it.
    for (int i = 0; i < 100 && access(path.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // For a fresh start the dump is requested but not read.
    if (fresh) continue;
    std::ifstream in(path);
    TraceEvent e;
    long long a = 0, l = 0;
    while (in >> e.peer >> e.method >> a >> l) {
      e.arrive = a;
      e.leave = l;
      out.push_back(e);
    }
  }
  // Events of several peers are merged into one timeline, which runStages walks from front to
  // back.
  std::sort(out.begin(), out.end(),
            [](const TraceEvent& a, const TraceEvent& b) { return a.arrive < b.arrive; });
  return out;
}

// Length of the union of intervals (parallel calls count once).
std::int64_t unionLength(std::vector<std::pair<std::int64_t, std::int64_t>> v) {
  std::sort(v.begin(), v.end());
  // The end of -1 marks that no interval is open yet, so the first one adds nothing for a
  // predecessor. For 10-20, 15-30 and 40-45 the first two merge into 20, the last adds 5, and the
  // result is 25.
  std::int64_t total = 0, curStart = 0, curEnd = -1;
  for (auto [a, b] : v) {
    if (curEnd < a) {
      if (curEnd >= curStart) total += curEnd - curStart;
      curStart = a;
      curEnd = b;
    } else {
      curEnd = std::max(curEnd, b);
    }
  }
  if (curEnd >= curStart) total += curEnd - curStart;
  return total;
}

int runStages(const Options& o) {
  const std::string chain = o.get("chain", "eth");
  const int count = static_cast<int>(o.num("count", 200));
  const std::uint64_t amountBase = static_cast<std::uint64_t>(o.num("amount-base", 1000000));
  const Parties parties = partiesOf(o);
  const std::string traces = o.get("traces");  // PID=FILE,...
  auto stub = ::service::Corvane::NewStub(channelTo(o.get("target")));

  // Send and receive times as seen by the caller; everything between them is laid against the
  // peers' events.
  struct Call {
    std::int64_t send, recv;
  };
  std::vector<Call> calls;
  auto once = [&](std::uint64_t n) {
    grpc::ClientContext ctx;
    prepare(ctx, std::chrono::seconds(60));
    ::service::TransferRequest req;
    ::service::TransferResponse resp;
    fillRequest(req, parties, chain, amountBase, n, false);
    Call c{monoNs(), 0};
    auto st = stub->Transfer(&ctx, req, &resp);
    c.recv = monoNs();
    return st.ok() && resp.code() == "200" ? std::optional<Call>(c) : std::nullopt;
  };
  // These use the numbers 0 to 19 and the measured ones start at 100, so no amount repeats within
  // the run.
  for (int i = 0; i < 20; ++i) once(static_cast<std::uint64_t>(i));  // warm connections
  collectTraces(traces, true);
  for (int i = 0; i < count; ++i) {
    // One transfer at a time: whatever reaches a peer between send and receive can then be put
    // down to that transfer. Failed calls are left out.
    if (auto c = once(static_cast<std::uint64_t>(100 + i))) calls.push_back(*c);
  }
  auto events = collectTraces(traces, false);

  // Each transfer's window split at the peers' calls, in the order a transfer makes them.
  static const std::set<std::string> kBuild = {"eth_getBlockByNumber", "eth_maxPriorityFeePerGas",
                                               "eth_estimateGas",      "eth_getTransactionCount",
                                               "CreateTransaction2",   "TriggerContract"};
  static const std::set<std::string> kSubmit = {"eth_sendRawTransaction", "BroadcastTransaction"};
  // A stage ends when the peer it waits on has answered; the transport back from that
  // peer counts to the next stage. Medians, so that a few descheduled transfers do not
  // hide where the time of a typical one goes.
  constexpr int kStages = 5;
  const char* names[kStages] = {"sender check", "build", "sign", "check, submit",
                                "ledger + answer"};
  std::vector<double> wall[kStages], peer[kStages], own[kStages], total;
  std::size_t used = 0, next = 0;
  for (const auto& c : calls) {
    std::vector<const TraceEvent*> mine;
    while (next < events.size() && events[next].arrive < c.send) ++next;
    // Calls and events are both in time order, so `next` only moves forward and no event is looked
    // at from the start again.
    for (std::size_t k = next; k < events.size() && events[k].arrive < c.recv; ++k) {
      // These two methods belong to none of the stages below.
      if (events[k].method != "eth_blockNumber" && events[k].method != "GetNodeInfo") {
        mine.push_back(&events[k]);
      }
    }
    const TraceEvent *index = nullptr, *signEv = nullptr, *submit = nullptr;
    std::vector<std::pair<std::int64_t, std::int64_t>> build;
    std::int64_t buildEnd = 0;
    for (const auto* e : mine) {
      if (e->method == "GetIndex") index = e;
      if (e->method == "Sign") signEv = e;
      if (kSubmit.count(e->method)) submit = e;
      if (kBuild.count(e->method)) {
        build.emplace_back(e->arrive, e->leave);
        // Build calls may overlap, so the stage ends with the one that leaves last, not the one
        // that arrived last.
        buildEnd = std::max(buildEnd, e->leave);
      }
    }
    // Without an event for each of the four stages the cuts cannot be placed, so the transfer is
    // skipped and not counted in `used`.
    if (!index || !signEv || !submit || build.empty()) continue;
    ++used;
    // With send at 0 and leaves at 2, 5, 9 and 12 ms and the answer at 15, the stages take 2, 3,
    // 4, 3 and 3 ms. They always add up to the whole transfer.
    const std::int64_t cuts[kStages + 1] = {c.send,        index->leave,  buildEnd,
                                            signEv->leave, submit->leave, c.recv};
    // The last stage has no traced peer, so its peer time is 0 and all of it counts as own time.
    const std::int64_t peerNs[kStages] = {index->leave - index->arrive, unionLength(build),
                                          signEv->leave - signEv->arrive,
                                          submit->leave - submit->arrive, 0};
    for (int s = 0; s < kStages; ++s) {
      const double w = static_cast<double>(cuts[s + 1] - cuts[s]) / 1e6;
      const double p = static_cast<double>(peerNs[s]) / 1e6;
      wall[s].push_back(w);
      peer[s].push_back(p);
      own[s].push_back(w - p);
    }
    total.push_back(static_cast<double>(c.recv - c.send) / 1e6);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    // Takes its own copy because nth_element reorders it. For an even count this is the upper of
    // the two middle values: index 2 of 4.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  ordered_json stages = ordered_json::array();
  for (int s = 0; s < kStages; ++s) {
    // Each column has its own median, so the peer and own figures need not add up to the wall
    // figure exactly.
    stages.push_back({{"stage", names[s]},
                      {"wall_ms", median(wall[s])},
                      {"peer_ms", median(peer[s])},
                      {"own_ms", median(own[s])}});
  }
  ordered_json out = {{"mode", "stages"}, {"label", o.get("label")}, {"chain", chain},
                      {"concurrency", 1}, {"transfers", used},       {"stages", stages}};
  out["total_p50_ms"] = median(total);
  std::printf("%s\n", out.dump().c_str());
  // A run in which no transfer could be matched to the traces exits with 1, though its JSON is
  // still printed.
  return used > 0 ? 0 : 1;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane::bench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s corvane|checkfail|floor|stages|report [--option value]...\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  // Handled before the options are parsed, since its argument is a plain file name and not a name
  // with a value.
  if (mode == "report") return argc > 2 ? printReport(argv[2]) : 2;
  Options o = parseOptions(argc, argv, 2);
  if (mode == "corvane") return runCorvane(o, false);
  if (mode == "checkfail") return runCorvane(o, true);
  if (mode == "floor") return runFloor(o);
  if (mode == "stages") return runStages(o);
  // No load at all: two samples back to back, mainly for the memory of the named processes. The
  // zero arguments make the rates come out as 0.
  if (mode == "idle") {
    ProcessWatch watch(o.get("pids"));
    watch.begin();
    watch.end();
    nlohmann::ordered_json out = {{"mode", "idle"}, {"label", o.get("label")}};
    out["procs"] = watch.json(0, 0);
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
