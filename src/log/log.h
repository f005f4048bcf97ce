#pragma once
// The named, levelled, structured loggers. One line per entry on standard error:
//   <local time ISO-8601, ms, zone offset> TAB <LEVEL> TAB <logger> TAB <file:line>
//   TAB <message> [TAB <fields as one JSON object, in the order given>]
// The level is coloured only when standard error is a terminal.
//
//   log::info(log::serverLog(), "send transaction to chain", {{"id", id}, {"network", net}});

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace corvane::log {

using Fields = std::vector<std::pair<std::string, nlohmann::ordered_json>>;

// The source position of a logging call. Not std::source_location: clang 14, which
// builds the fuzz targets, cannot compile libstdc++'s.
struct Where {
  const char* file;
  int line;
  static constexpr Where current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return {file, line};
  }
};
enum class Level { Info, Warn, Error };

class Logger {
 public:
  explicit Logger(std::string name);
  const std::string& name() const { return name_; }
  spdlog::logger& impl() { return *impl_; }

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> impl_;
};

// "main" belongs to the shell, "server" to the transfer service, chains and node set.
// Both exist from static initialisation on.
Logger& mainLog();
Logger& serverLog();

// Sets every logger that exists to `level`; the process does this first thing.
void setAllLevels(Level level);

void write(Logger& logger, Level level, std::string_view message, const Fields& fields,
           const Where& where);

inline void info(Logger& l, std::string_view msg, const Fields& fields = {},
                 Where where = Where::current()) {
  write(l, Level::Info, msg, fields, where);
}
inline void warn(Logger& l, std::string_view msg, const Fields& fields = {},
                 Where where = Where::current()) {
  write(l, Level::Warn, msg, fields, where);
}
inline void error(Logger& l, std::string_view msg, const Fields& fields = {},
                  Where where = Where::current()) {
  write(l, Level::Error, msg, fields, where);
}

// One logged entry as a test sees it.
struct Entry {
  std::string level;  // "INFO", "WARN", "ERROR"
  std::string logger;
  std::string message;
  nlohmann::ordered_json fields;  // an object, empty when there were none
  std::string line;               // the whole formatted line, without colour
};

// While alive, records every entry of every logger (they still reach stderr).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Entry> entries() const;
  std::vector<Entry> withMessage(std::string_view message) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of a source position as it appears in a line: the path relative to the
// project's root, without a leading src/, tools/ or tests/; the file name alone for a file
// outside the root. The root is the source tree this binary was built from, fixed at
// build time, so where the tree is checked out never changes the text.
std::string shortPath(std::string_view file);
// A source file name as the compiler was given it (std::source_location, __FILE__), made
// absolute: relative names are relative to the build directory.
std::string compiledPath(std::string_view file);
std::string shortPath(std::string_view file, std::string_view root);
std::string_view projectRoot();

}  // namespace corvane::log
