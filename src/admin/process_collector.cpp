// Process metrics under the names Prometheus' own clients use, read from /proc at each
// scrape (prometheus-cpp has none of its own).

#include <prometheus/metric_family.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "admin/prometheus_metrics.h"

namespace corvane::admin {

namespace {

// Holds values from a single read of /proc/self/stat, already converted from clock ticks and
// pages, so the collector only has to export them.
struct ProcStat {
  double cpuSeconds = 0;
  double threads = 0;
  double startSeconds = 0;  // since boot
  double virtualBytes = 0;
  double residentBytes = 0;
};

// Reads until end of stream instead of sizing a buffer first, because /proc files usually report a
// size of zero. No value means the file could not be opened.
std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<ProcStat> readStat() {
  auto text = readFile("/proc/self/stat");
  if (!text) return std::nullopt;
  // The command name is in parentheses and may itself hold spaces or ')'.
  auto close = text->rfind(')');
  // Searching from the end matters: in "42 (a) b) S 1" the last ')' follows the b, so the fields
  // start at "S" and the name cannot shift the indexes.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // f[0] is field 3 (state) of proc(5); field n is f[n - 3].
  if (f.size() < 22) return std::nullopt;
  // The highest index read here is f[24 - 3], that is f[21], hence the minimum of 22 entries.
  // std::stod throws on text that is no number, and one such field discards the whole reading.
  try {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    ProcStat s;
    // User and system time are counted in ticks: at 100 ticks per second, 250 and 50 give 3
    // seconds.
    s.cpuSeconds = (std::stod(f[14 - 3]) + std::stod(f[15 - 3])) / ticks;
    s.threads = std::stod(f[20 - 3]);
    s.startSeconds = std::stod(f[22 - 3]) / ticks;
    s.virtualBytes = std::stod(f[23 - 3]);
    // Resident size is counted in pages, unlike the virtual size, which is already in bytes: 1000
    // pages of 4096 bytes give 4096000.
    s.residentBytes = std::stod(f[24 - 3]) * page;
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<double> bootTime() {
  auto text = readFile("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // With position 0, rfind can match only at the start of the line, so this is a prefix test;
    // substr(6) then skips the six characters of "btime ".
    if (line.rfind("btime ", 0) == 0) {
      try {
        return std::stod(line.substr(6));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// Builds a family with one unlabelled sample. The value must go into the member that matches the
// type, since the serializer picks the member by type; whatever is not a counter is stored as a
// gauge here.
prometheus::MetricFamily one(std::string name, std::string help, prometheus::MetricType type,
                             double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;
    // A failed read leaves these families out of the scrape instead of exporting zeros. The
    // descriptor figures below do not depend on it.
    if (auto s = readStat()) {
      out.push_back(one("process_cpu_seconds_total", "Total user and system CPU time in seconds",
                        MetricType::Counter, s->cpuSeconds));
      out.push_back(one("process_resident_memory_bytes", "Resident memory size in bytes",
                        MetricType::Gauge, s->residentBytes));
      out.push_back(one("process_virtual_memory_bytes", "Virtual memory size in bytes",
                        MetricType::Gauge, s->virtualBytes));
      out.push_back(
          one("process_threads", "Threads of the process", MetricType::Gauge, s->threads));
      // Only the boot time turns the start offset into an epoch time: 1700000000 plus 50.25 gives
      // 1700000050.25.
      if (auto boot = bootTime()) {
        out.push_back(one("process_start_time_seconds",
                          "Start time of the process since the epoch in seconds", MetricType::Gauge,
                          *boot + s->startSeconds));
      }
    }
    // The error_code overloads keep a directory error from throwing out of the scrape. An error
    // midway ends the loop, and the check after it drops the partial count.
    std::error_code ec;
    std::size_t fds = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++fds;
    }
    if (!ec) {
      out.push_back(one("process_open_fds", "Open file descriptors", MetricType::Gauge,
                        static_cast<double>(fds)));
    }
    rlimit lim{};
    // rlim_cur is the soft limit, the one at which opening another descriptor fails.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      out.push_back(one("process_max_fds", "Limit of open file descriptors", MetricType::Gauge,
                        static_cast<double>(lim.rlim_cur)));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<prometheus::Collectable> makeProcessCollector() {
  return std::make_shared<ProcessCollector>();
}

}  // namespace corvane::admin
