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

namespace orvel::tunvex::util {

// The program's built-in setting `debug` (there is no settings file): every logger of
// the program passes debug lines and writes times.
inline constexpr bool kDebug = true;

// Levels from the most to the least severe; a value outside them has no name.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

struct LogField {
  std::string name;
  std::string value;
};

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
  // Receives every whole line that passes the level.
  using Sink = std::function<void(std::string_view line)>;

  // A logger with one more field.
  Logger WithField(std::string name, std::string value) const;

  bool Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(max_level_); }
  void Log(Level level, std::string_view message) const;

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
  friend Logger LogNew(bool debug, Sink sink);
  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<Args>(args)...));
  }

  LogFormat format_;
  Level max_level_ = Level::kInfo;
  std::shared_ptr<const Sink> sink_;
  std::vector<LogField> fields_;
};

// A logger writing to standard output: with `debug` it passes debug entries and above
// and writes times, without it info and above, without times.
Logger LogNew(bool debug);
// The same writing to `sink` (tests).
Logger LogNew(bool debug, Logger::Sink sink);

}  // namespace orvel::tunvex::util
