#include "log/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace corvane::log {
namespace {

std::string levelText(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "FATAL";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::trace: return "DEBUG";
    default: return "INFO";
  }
}

const char* levelColour(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::warn: return "\033[33m";
    case spdlog::level::err:
    case spdlog::level::critical: return "\033[31m";
    default: return "\033[34m";
  }
}

std::string timeText(spdlog::log_clock::time_point tp) {
  auto t = spdlog::log_clock::to_time_t(tp);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()) % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);  // +hhmm
  std::string_view z(zone);
  // ISO-8601 extended form wants "+hh:mm".
  std::string offset =
      z.size() == 5 ? fmt::format("{}:{}", z.substr(0, 3), z.substr(3)) : std::string(z);
  return fmt::format("{}.{:03d}{}", date, static_cast<int>(ms.count()), offset);
}

std::string cachedShortPath(const char* file);

// The message payload carries "<message>\t<fields json>" already; this adds the rest.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string level = levelText(msg.level);
    if (colour_) level = std::string(levelColour(msg.level)) + level + "\033[0m";
    std::string pos =
        msg.source.filename
            ? fmt::format("{}:{}", cachedShortPath(msg.source.filename), msg.source.line)
            : "";
    fmt::format_to(std::back_inserter(dest), "{}\t{}\t{}\t{}\t{}\n", timeText(msg.time), level,
                   std::string_view(msg.logger_name.data(), msg.logger_name.size()), pos,
                   std::string_view(msg.payload.data(), msg.payload.size()));
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  bool colour_;
};

std::shared_ptr<spdlog::sinks::sink> stderrSink() {
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s->set_formatter(std::make_unique<LineFormatter>(isatty(STDERR_FILENO) == 1));
    return s;
  }();
  return sink;
}

// The one sink every logger writes to. spdlog does not lock a logger's own sink list, so
// captures never touch it: they join and leave this list, which the sink changes only
// under the lock it holds while passing an entry on. Once a capture has left, no thread
// is still writing to it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> fanOut() {
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
    s->add_sink(stderrSink());
    return s;
  }();
  return sink;
}

struct CaptureSink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Entry> entries;
  mutable std::mutex read;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    LineFormatter(false).format(msg, buf);
    Entry e;
    e.line = fmt::to_string(buf);
    if (!e.line.empty() && e.line.back() == '\n') e.line.pop_back();
    e.level = levelText(msg.level);
    e.logger = std::string(msg.logger_name.data(), msg.logger_name.size());
    std::string payload(msg.payload.data(), msg.payload.size());
    auto tab = payload.find('\t');
    e.message = payload.substr(0, tab);
    e.fields = nlohmann::ordered_json::object();
    if (tab != std::string::npos) {
      e.fields = nlohmann::ordered_json::parse(payload.substr(tab + 1), nullptr, false);
    }
    std::lock_guard lock(read);
    entries.push_back(std::move(e));
  }
  void flush_() override {}
};

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::shared_ptr<spdlog::logger>>& allLoggers() {
  static std::vector<std::shared_ptr<spdlog::logger>> v;
  return v;
}

spdlog::level::level_enum toSpd(Level l) {
  switch (l) {
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    default: return spdlog::level::info;
  }
}

}  // namespace

std::string compiledPath(std::string_view file) {
  // A compiler launcher (ccache) or a prefix map may hand the compiler paths relative to
  // the build directory; those name the same files as the absolute ones.
  std::filesystem::path p(file);
  if (p.is_relative()) p = (std::filesystem::path(CORVANE_BUILD_ROOT) / p).lexically_normal();
  return p.string();
}

std::string shortPath(std::string_view given, std::string_view root) {
  const std::string absolute = compiledPath(given);
  std::string_view file = absolute;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (!root.empty() && file.size() > root.size() && file.starts_with(root) &&
      file[root.size()] == '/') {
    std::string_view rest = file.substr(root.size() + 1);
    for (std::string_view top : {"src/", "tools/", "tests/"}) {
      if (rest.starts_with(top)) return std::string(rest.substr(top.size()));
    }
    return std::string(rest);
  }
  // Outside the tree (generated sources, system headers): the file name alone.
  auto slash = file.rfind('/');
  return std::string(slash == std::string_view::npos ? file : file.substr(slash + 1));
}

std::string_view projectRoot() { return CORVANE_PROJECT_ROOT; }

std::string shortPath(std::string_view file) { return shortPath(file, projectRoot()); }

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The short form of each source file name seen, so that an entry costs a look-up rather
// than the path arithmetic (a few allocations) of shortPath. The names are the
// compiler's, a few dozen in all; past kMaxCached (names that are not literals) they are
// shortened each time instead.
std::string cachedShortPath(const char* file) {
  constexpr std::size_t kMaxCached = 1024;
  static std::mutex mu;
  static std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> cache;
  const std::string_view name(file);
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  std::string shortened = shortPath(name);
  std::lock_guard lock(mu);
  if (cache.size() < kMaxCached) cache.emplace(std::string(name), shortened);
  return shortened;
}

}  // namespace

Logger::Logger(std::string name) : name_(std::move(name)) {
  impl_ = std::make_shared<spdlog::logger>(name_, fanOut());
  impl_->set_level(spdlog::level::info);
  std::lock_guard lock(registryMutex());
  allLoggers().push_back(impl_);
}

Logger& mainLog() {
  static Logger l("main");
  return l;
}
Logger& serverLog() {
  static Logger l("server");
  return l;
}

namespace {
// Both loggers exist before main() parses anything.
[[maybe_unused]] const bool kCreated = (mainLog(), serverLog(), true);
}  // namespace

void setAllLevels(Level level) {
  std::lock_guard lock(registryMutex());
  for (auto& l : allLoggers()) l->set_level(toSpd(level));
}

void write(Logger& logger, Level level, std::string_view message, const Fields& fields,
           const Where& where) {
  std::string payload(message);
  if (!fields.empty()) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (const auto& [k, v] : fields) obj[k] = v;
    payload += '\t';
    payload += obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  logger.impl().log(spdlog::source_loc{where.file, where.line, ""}, toSpd(level), "{}", payload);
}

struct Capture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

Capture::Capture() : impl_(std::make_unique<Impl>()) { fanOut()->add_sink(impl_->sink); }

Capture::~Capture() { fanOut()->remove_sink(impl_->sink); }

std::vector<Entry> Capture::entries() const {
  std::lock_guard lock(impl_->sink->read);
  return impl_->sink->entries;
}

std::vector<Entry> Capture::withMessage(std::string_view message) const {
  std::vector<Entry> out;
  for (auto& e : entries()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

}  // namespace corvane::log
