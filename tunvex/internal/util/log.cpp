#include "tunvex/internal/util/log.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/log.h"

namespace orvel::tunvex::util {
namespace {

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

std::string FormatLine(const LogFormat& format, Level level, std::chrono::system_clock::time_point time,
                       std::string_view message, std::span<const LogField> fields);

// Lines the log may hold while standard output does not take them.
constexpr size_t kLogBufferBytes = 512 << 10;

orvel::log::AsyncSink* stdout_sink = nullptr;

void FlushStdoutAtExit() { LogFlush(); }

// The one sink on standard output, shared by every logger of the process, so that lines
// of several threads stay whole. Its writer thread takes the waits of the output: no
// caller (an MQTT callback, a holder of the publishing lock) waits for a reader of the
// tunnel's output. Never destroyed: a thread may still log at exit.
const std::shared_ptr<orvel::log::Sink>& StdoutSink() {
  static const auto* sink = [] {
    auto async = std::make_shared<orvel::log::AsyncSink>(STDOUT_FILENO, kLogBufferBytes, [](uint64_t dropped) {
      static const std::vector<LogField> kFields = {{"origin", "main"}};
      return FormatLine(LogFormat{.TimestampFormat = "", .Debug = kDebug}, Level::kWarning,
                        std::chrono::system_clock::now(),
                        fmt::format("log output fell behind, {} lines dropped", dropped), kFields);
    });
    stdout_sink = async.get();
    std::atexit(FlushStdoutAtExit);
    return new std::shared_ptr<orvel::log::Sink>(std::move(async));
  }();
  return *sink;
}

// The layout's bytes for one entry.
std::string FormatLine(const LogFormat& format, Level level, std::chrono::system_clock::time_point time,
                       std::string_view message, std::span<const LogField> fields) {
  std::string out = fmt::format("[{}]", orvel::log::LevelTag(level));
  if (format.Debug) AppendTime(out, time);
  if (!fields.empty()) {
    out += " - ";
    for (const LogField& f : fields) {
      fmt::format_to(std::back_inserter(out), "[{}:{}] - ", f.key, f.value);
    }
  }
  out += message;
  out += '\n';
  return out;
}

}  // namespace

std::string LogFormat::Format(const LogEntry& entry) const {
  std::span<const LogField> fields;
  if (entry.fields != nullptr) fields = *entry.fields;
  return FormatLine(*this, entry.level, entry.time, entry.message, fields);
}

Logger LogNew(bool debug, std::shared_ptr<orvel::log::Sink> sink) {
  const LogFormat format{.TimestampFormat = "2006-01-02 15:04:05", .Debug = debug};
  return Logger(orvel::log::Logger(std::make_shared<orvel::log::Channel>(
      debug ? Level::kDebug : Level::kInfo,
      [format](const orvel::log::Entry& e) { return FormatLine(format, e.level, e.time, e.message, e.fields); },
      std::move(sink))));
}

Logger LogNew(bool debug, Logger::Sink sink) {
  return LogNew(debug, std::make_shared<orvel::log::CallbackSink>(std::move(sink)));
}

Logger LogNew(bool debug) { return LogNew(debug, StdoutSink()); }

void LogFlush() {
  if (stdout_sink != nullptr) stdout_sink->Flush();
}

}  // namespace orvel::tunvex::util
