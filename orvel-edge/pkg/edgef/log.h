// The daemon's one logger. Each package holds a `Logger` carrying its component tag
// (the "origin" of its lines); all of them write through the single process logger,
// created on first use, which serialises lines.
//
//   static const edgef::Logger log("bootstrap");
//   log.Info("phase {} started", name);
//   // INFO[2026-12-14T08:00:00Z] <bootstrap> phase base started
//
// Line form: "%s[%s] <%s> %s\n": level in capitals (WARNING for warnings), the UTC time
// in RFC 3339 with whole seconds and "Z", the tag ("no-tag" when empty), the message.
// The level comes from LOG_LEVEL, read once when the process logger is created.
// All functions are safe from any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvel::edge::edgef {

enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Creates the process logger (output standard error, level from LOG_LEVEL) if it does
// not exist yet; only the first call acts.
void InitLogger();

// The level named by LOG_LEVEL: "debug", "error", "warn"/"warning" (any case); else info.
Level GetLevelEnv();

// Sends all log output to `out` from now on. When `out` is a file (standard output or
// a log file), the process's own standard output and error are redirected into it too.
// Does nothing before InitLogger. Called once from the program entry, before threads.
void SetOutput(std::FILE* out);

// One formatted line ("INFO[...] <tag> message\n").
std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view origin,
                       std::string_view message);

// Writes one line through the process logger (creating it if needed) when `level` is
// enabled. A fatal line ends the process with status 1.
void Write(Level level, std::string_view origin, std::string_view message);

// True when lines of `level` are written.
bool Enabled(Level level);

class Logger {
 public:
  explicit Logger(std::string origin) : origin_(std::move(origin)) {}

  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::kWarning, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    Log(Level::kError, f, std::forward<Args>(args)...);
  }
  // Logs and ends the process with status 1.
  template <class... Args>
  [[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) const {
    Write(Level::kFatal, origin_, fmt::format(f, std::forward<Args>(args)...));
    std::exit(1);
  }

  const std::string& origin() const { return origin_; }

 private:
  template <class... Args>
  void Log(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(level)) Write(level, origin_, fmt::format(f, std::forward<Args>(args)...));
  }
  std::string origin_;
};

}  // namespace orvel::edge::edgef
