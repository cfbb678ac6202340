#include "tunvex/internal/util/log.h"

#include <unistd.h>

#include <ctime>
#include <iterator>
#include <memory>
#include <span>
#include <utility>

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

// The one sink on standard output, shared by every logger of the process, so that lines
// of several threads stay whole. Never destroyed: a thread may still log at exit.
const std::shared_ptr<orvel::log::Sink>& StdoutSink() {
  static const auto* sink = new std::shared_ptr<orvel::log::Sink>(std::make_shared<orvel::log::FdSink>(STDOUT_FILENO));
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

}  // namespace orvel::tunvex::util
