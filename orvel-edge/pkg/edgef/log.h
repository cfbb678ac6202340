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
// The line layout and the process logger are this file's; levels, the line's way to its
// output and its whole writing are the common log core's (common/log.h).
// All functions are safe from any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/log.h"

namespace orvel::edge::edgef {

using Level = orvel::log::Level;

// The failure of a command that has logged its cause as an error already: the program
// ends with status 1 and prints nothing more about it.
inline const Error ErrLogged = Error::New("failed, see the error logged");

// Creates the process logger (output standard error, level from LOG_LEVEL) if it does
// not exist yet; only the first call acts.
void InitLogger();

// The level named by LOG_LEVEL: "debug", "error", "warn"/"warning" (any case); else info.
Level GetLevelEnv();

// Changes the level of the process logger (creating it if needed), for a program of the
// daemon's code that must run quiet, such as a fuzz target: kPanic lets almost nothing
// through.
void SetLevel(Level level);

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

// Debug, Info, Warn and Error (and Trace) format their message only when its level is
// enabled.
class Logger : public orvel::log::LevelCalls<Logger> {
 public:
  explicit Logger(std::string origin) : origin_(std::move(origin)) {}

  // Logs and ends the process with status 1.
  template <class... Args>
  [[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) const {
    Write(Level::kFatal, origin_, fmt::format(f, std::forward<Args>(args)...));
    std::exit(1);
  }

  bool Enabled(Level level) const { return edgef::Enabled(level); }
  void Log(Level level, std::string_view message) const { Write(level, origin_, message); }

  const std::string& origin() const { return origin_; }

 private:
  std::string origin_;
};

}  // namespace orvel::edge::edgef
