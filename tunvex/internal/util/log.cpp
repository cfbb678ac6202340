#include "tunvex/internal/util/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace orvel::tunvex::util {
namespace {

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::kPanic: return "[PANIC]";
    case Level::kFatal: return "[FATAL]";
    case Level::kError: return "[ERRO]";
    case Level::kWarning: return "[WARN]";
    case Level::kInfo: return "[INFO]";
    case Level::kDebug: return "[DBUG]";
    case Level::kTrace: return "[TRACE]";
  }
  return "[UNKNOWN]";
}

// "Dec  3 07:04:05.123" in local time.
void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  fmt::format_to(std::back_inserter(out), "{} {:>2} {:02}:{:02}:{:02}.{:03}", kMonths[tm.tm_mon % 12], tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// Standard output, one write per line where the system allows, and never two writers
// at once, so lines of several threads stay whole.
void WriteStdout(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LogFormat::Format(const LogEntry& entry) const {
  std::string out(LevelTag(entry.level));
  if (Debug) AppendTime(out, entry.time);
  if (entry.fields != nullptr && !entry.fields->empty()) {
    out += " - ";
    for (const LogField& f : *entry.fields) {
      fmt::format_to(std::back_inserter(out), "[{}:{}] - ", f.name, f.value);
    }
  }
  out += entry.message;
  out += '\n';
  return out;
}

Logger Logger::WithField(std::string name, std::string value) const {
  Logger copy = *this;
  copy.fields_.push_back({std::move(name), std::move(value)});
  return copy;
}

void Logger::Log(Level level, std::string_view message) const {
  if (!Enabled(level)) return;
  const LogEntry entry{.level = level, .time = std::chrono::system_clock::now(), .message = message, .fields = &fields_};
  (*sink_)(format_.Format(entry));
}

Logger LogNew(bool debug, Logger::Sink sink) {
  Logger log;
  log.format_ = LogFormat{.TimestampFormat = "2006-01-02 15:04:05", .Debug = debug};
  log.max_level_ = debug ? Level::kDebug : Level::kInfo;
  log.sink_ = std::make_shared<const Logger::Sink>(std::move(sink));
  return log;
}

Logger LogNew(bool debug) { return LogNew(debug, WriteStdout); }

}  // namespace orvel::tunvex::util
