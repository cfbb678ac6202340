// The agent's one levelled logger. Every component keeps an `Entry` carrying its
// `source` name, taken once when the component is made; all entries write through the
// process logger, which serialises whole lines.
//
//   static const log::Entry kLog("daemon");
//   kLog.Info("Starting daemon...");
//   // 2026-12-14T08:00:00+01:00[info]<daemon> Starting daemon...
//
// Line form: "%s[%s]<%s> %s\n" (time, level, source, message), or "%s[%s] %s\n" for an
// entry without a source. The time is RFC 3339 in local time with whole seconds. The
// level comes from VRK_LOG_LEVEL and the output from VRK_LOG_PATH, both read by `Setup`
// once, before any command runs; until then lines go to standard error at level info.
// All functions are safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"

namespace orvel::agent::log {

// Most to least severe.
using Level = orvel::log::Level;

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
using orvel::log::LevelName;

// The level a VRK_LOG_LEVEL value chooses: the level names (and "warn") in any case;
// anything else, an unset variable included, is info.
Level ParseLevel(const char* value);

// Configures the process logger from VRK_LOG_LEVEL and VRK_LOG_PATH: the level, then the
// output (the file named by VRK_LOG_PATH, appended to and created with mode 0700, its
// directory made with 0755; standard output when unset, empty or not usable, with a
// warning line saying why). Called once from the program entry, before threads start; a
// later call (tests) replaces the earlier configuration.
void Setup();

// One formatted line, line end included.
std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view source,
                       std::string_view message);

// True when lines of `level` are written.
bool Enabled(Level level);
// Writes one line when `level` is enabled.
void Write(Level level, std::string_view source, std::string_view message);

// Writes a fatal line and ends the process with status 1 once it is out.
[[noreturn]] void WriteFatal(std::string_view source, std::string_view message);

// A logger with a fixed `source` field (none when empty). Trace, Debug, Info, Warn and
// Error format their message only when its level is enabled.
class Entry : public orvel::log::LevelCalls<Entry> {
 public:
  Entry() = default;
  explicit Entry(std::string source) : source_(std::move(source)) {}

  // Logs (at any configured level) and ends the process with status 1.
  template <class... Args>
  [[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) const {
    WriteFatal(source_, fmt::format(f, std::forward<Args>(args)...));
  }

  bool Enabled(Level level) const { return log::Enabled(level); }
  void Log(Level level, std::string_view message) const { Write(level, source_, message); }

  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

// The process logger itself, without a source field.
inline const Entry& Logger() {
  static const Entry kPlain;
  return kPlain;
}

}  // namespace orvel::agent::log
