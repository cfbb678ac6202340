// The SDK's own levelled log: every line goes to "/var/log/remote-agent-sdk.log" (below
// ORVEL_ROOT) and, once written there, to standard output as well. It is separate from
// the agent's log. Each SDK component makes its logger once, naming itself in "origin":
//
//   static const logging::Logger log = logging::NewWithField("origin", "sparkplugb");
//   log.Warn("broker {} refused", url);
//   // [WARN] 2026-12-14 09:30:00 broker ssl://a:8883 refused  origin=sparkplugb
//
// Line form: the level tag ("[DBUG] ", "[INFO] ", "[WARN] ", "[ERRO] "; other levels as
// their upper-case name in brackets), the local time "YYYY-MM-DD hh:mm:ss", a blank, the
// message, then, when there are fields, one blank and " key=value" per field.
//
// The level comes from REMOTE_AGENT_SDK_LOG_LEVEL, read by `New`, compared exactly:
// "DEBUG", "WARN", "ERROR"; anything else (also "debug", "INFO", "WARNING", unset) is info.
//
// Every logger made by `New` has its own `LogOutput`, so the file is open once per
// component, in append mode; loggers derived with `WithField` share their parent's.
//
// Thread safety: a Logger is an immutable value and may be used from any thread; writes
// through one LogOutput are serialised by its lock, and each line is one append-mode
// write, so lines of different outputs do not interleave in the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/unique_fd.h"

namespace orvel::sdk::logging {

inline constexpr std::string_view kLogFile = "/var/log/remote-agent-sdk.log";
inline constexpr const char* kLevelEnv = "REMOTE_AGENT_SDK_LOG_LEVEL";

// Most severe first: a logger writes the lines whose level is at most its own.
enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// The level REMOTE_AGENT_SDK_LOG_LEVEL names now.
Level LevelFromEnv();

struct Field {
  std::string key;
  std::string value;
};

// LogFormat: one line, ending in "\n", with `when` shown in local time.
std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view message,
                       const std::vector<Field>& fields);

// The log file of one logger. It is opened (append, created 0666) by the first write and
// again after a failed write or a Close.
class LogOutput {
 public:
  explicit LogOutput(std::string filename);
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Appends `line` to the file, then copies it to standard output; returns the bytes
  // written to the file. A failed write is retried once on a freshly opened file; when
  // that fails too, the error's text goes to standard output instead of the line. When
  // the file cannot be opened at all, nothing is written anywhere.
  [[nodiscard]] Result<std::size_t> Write(std::string_view line);
  // Closes the file if it is open; a later Write opens it again.
  void Close();

  const std::string& Filename() const { return filename_; }

 private:
  [[nodiscard]] Status OpenLocked();

  const std::string filename_;
  std::mutex mu_;  // guards fd_ and serialises writes
  UniqueFd fd_;
};

class Logger {
 public:
  Logger(Level level, std::shared_ptr<LogOutput> out, std::vector<Field> fields = {})
      : level_(level), out_(std::move(out)), fields_(std::move(fields)) {}

  // This logger with one more field (a field of the same key is replaced); the value is
  // written in its plain {fmt} form.
  template <class T>
  Logger WithField(std::string_view key, const T& value) const {
    return WithFieldText(key, fmt::format("{}", value));
  }

  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kDebug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kInfo, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kWarning, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Level::kError, f, std::forward<Args>(args)...);
  }

  // Writes `message` as it is, when `level` is enabled.
  void Log(Level level, std::string_view message) const;
  bool Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(level_); }

  Level level() const { return level_; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  Logger WithFieldText(std::string_view key, std::string value) const;

  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(f, std::forward<Args>(args)...));
  }

  Level level_;
  std::shared_ptr<LogOutput> out_;
  std::vector<Field> fields_;
};

// A logger at the level of REMOTE_AGENT_SDK_LOG_LEVEL with a new output on kLogFile.
Logger New();

// `New` with one field, for example ("origin", "enrollment").
template <class T>
Logger NewWithField(std::string_view key, const T& value) {
  return New().WithField(key, value);
}

}  // namespace orvel::sdk::logging
