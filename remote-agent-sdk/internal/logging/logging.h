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
// The line layout and the file output are this file's; levels, fields and the way of a
// line to its output are the common log core's (common/log.h): a LogOutput is the sink
// of the loggers that write to it.
//
// Thread safety: a Logger is an immutable value and may be used from any thread; writes
// through one LogOutput are serialised by its lock, and each line is one append-mode
// write, so lines of different outputs do not interleave in the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/unique_fd.h"

namespace orvel::sdk::logging {

inline constexpr std::string_view kLogFile = "/var/log/remote-agent-sdk.log";
inline constexpr const char* kLevelEnv = "REMOTE_AGENT_SDK_LOG_LEVEL";

// Most severe first: a logger writes the lines whose level is at most its own.
using Level = orvel::log::Level;

// The level REMOTE_AGENT_SDK_LOG_LEVEL names now.
Level LevelFromEnv();

using Field = orvel::log::Field;

// LogFormat: one line, ending in "\n", with `when` shown in local time.
std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view message,
                       std::span<const Field> fields);

// The log file of one logger. It is opened (append, created 0666) by the first write and
// again after a failed write or a Close.
class LogOutput final : public orvel::log::Sink {
 public:
  explicit LogOutput(std::string filename);
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Write, with a failure said on standard error: the log has nowhere else to go.
  void WriteLine(std::string_view line) override;

  // Appends `line` to the file, then copies it to standard output; returns the bytes
  // written to the file. A failed write is retried once on a freshly opened file; when
  // that fails too, the error's text goes to standard output instead of the line. When
  // the file cannot be opened at all, nothing is written anywhere.
  [[nodiscard]] Result<std::size_t> Write(std::string_view line);
  // Closes the file if it is open; a later Write opens it again.
  void Close();

  const std::string& Filename() const { return filename_; }

 private:
  [[nodiscard]] Status OpenLocked() ORVEL_REQUIRES(mu_);

  const std::string filename_;
  Mutex mu_;  // also serialises writes
  UniqueFd fd_ ORVEL_GUARDED_BY(mu_);
};

// Debug, Info, Warn and Error format their message only when its level is enabled.
class Logger : public orvel::log::LevelCalls<Logger> {
 public:
  Logger(Level level, std::shared_ptr<LogOutput> out, std::vector<Field> fields = {});

  // This logger with one more field (a field of the same key is replaced); the value is
  // written in its plain {fmt} form.
  template <class T>
  Logger WithField(std::string_view key, const T& value) const {
    return Logger(core_.WithField(key, fmt::format("{}", value)));
  }

  // Writes `message` as it is, when `level` is enabled.
  void Log(Level level, std::string_view message) const { core_.Log(level, message); }
  bool Enabled(Level level) const { return core_.Enabled(level); }

  Level level() const { return core_.channel().level(); }
  const std::vector<Field>& fields() const { return core_.fields(); }

 private:
  explicit Logger(orvel::log::Logger core) : core_(std::move(core)) {}

  orvel::log::Logger core_;
};

// A logger at the level of REMOTE_AGENT_SDK_LOG_LEVEL with a new output on kLogFile.
Logger New();

// `New` with one field, for example ("origin", "enrollment").
template <class T>
Logger NewWithField(std::string_view key, const T& value) {
  return New().WithField(key, value);
}

}  // namespace orvel::sdk::logging
