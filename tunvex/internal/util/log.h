// The tunnel's log: one line per entry on standard output, led by a level tag and (in
// debug) the local time, then the entry's identifying fields and the message.
//
//   util::Logger log = util::LogNew(util::kDebug).WithField("origin", "main");
//   log.Infof("* Group: {}, Device: {}", group, device);
//   // [INFO]Dec  3 07:04:05.123 - [origin:main] - * Group: g1, Device: d1
//
// Every package and every session object makes its own logger with one field, so each
// line says which part of the program wrote it.
//
// The line layout is this file's; levels, fields and the way of a line to standard output
// are the common log core's (common/log.h).
//
// Lines on standard output are written by a thread of the log's own (see LogFlush).
//
// Thread safety: a Logger is an immutable value; copies may be used from any thread.
// Lines of concurrent writers never interleave.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"

namespace orvel::tunvex::util {

// The program's built-in setting `debug` (there is no settings file): every logger of
// the program passes debug lines and writes times.
inline constexpr bool kDebug = true;

// Levels from the most to the least severe; a value outside them has no name.
using Level = orvel::log::Level;

// A field's name is its `key`.
using LogField = orvel::log::Field;

// One entry as the layout receives it.
struct LogEntry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time{};
  std::string_view message;
  const std::vector<LogField>* fields = nullptr;  // may be null: no fields
};

// The line layout.
struct LogFormat {
  // Set by LogNew; the layout below does not use it.
  std::string TimestampFormat;
  // When true each line carries its local time.
  bool Debug = false;

  // The bytes of one line, line feed included.
  std::string Format(const LogEntry& entry) const;
};

class Logger {
 public:
  // Receives every whole line that passes the level, one line at a time.
  using Sink = std::function<void(std::string_view line)>;

  // A logger with one more field (replacing a field of the same name).
  Logger WithField(std::string name, std::string value) const {
    return Logger(core_.WithField(name, std::move(value)));
  }

  bool Enabled(Level level) const { return core_.Enabled(level); }
  void Log(Level level, std::string_view message) const { core_.Log(level, message); }

  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kWarning, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kError, f, std::forward<Args>(args)...);
  }
  // Writes the entry only; the caller ends the process.
  template <class... Args>
  void Panicf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kPanic, f, std::forward<Args>(args)...);
  }

 private:
  friend Logger LogNew(bool debug, std::shared_ptr<orvel::log::Sink> sink);
  explicit Logger(orvel::log::Logger core) : core_(std::move(core)) {}

  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<Args>(args)...));
  }

  orvel::log::Logger core_;
};

// A logger writing to standard output: with `debug` it passes debug entries and above
// and writes times, without it info and above, without times.
Logger LogNew(bool debug);
// The same writing to `sink` (tests).
Logger LogNew(bool debug, Logger::Sink sink);
// The same writing to a sink of the log core.
Logger LogNew(bool debug, std::shared_ptr<orvel::log::Sink> sink);

// Standard output's lines are written by a thread of the log's own, and dropped (then
// counted in a line of their own) while the output does not take them, so that logging
// never waits. Waits, at most a second, for the lines logged so far to be written: before
// the process ends without running its exit handlers. A normal exit flushes by itself.
void LogFlush();

}  // namespace orvel::tunvex::util
