#include "remote-agent-sdk/internal/logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/root.h"
#include "common/text_forms.h"

namespace orvel::sdk::logging {
namespace {

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::kDebug: return "[DBUG] ";
    case Level::kWarning: return "[WARN] ";
    case Level::kError: return "[ERRO] ";
    case Level::kInfo: return "[INFO] ";
    case Level::kTrace: return "[TRACE] ";
    case Level::kFatal: return "[FATAL] ";
    case Level::kPanic: return "[PANIC] ";
  }
  return "[UNKNOWN] ";
}

// One stdio call under the stream's own lock, so lines of different loggers (and other
// prints of the process) never interleave on standard output.
void PrintStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Writes all of `text` with as few write calls as the kernel allows; returns 0 or errno.
int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

Level LevelFromEnv() {
  const char* env = std::getenv(kLevelEnv);
  std::string_view v = env != nullptr ? env : "";
  if (v == "DEBUG") return Level::kDebug;
  if (v == "ERROR") return Level::kError;
  if (v == "WARN") return Level::kWarning;
  return Level::kInfo;
}

std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view message,
                       const std::vector<Field>& fields) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);

  std::string line;
  line.reserve(32 + message.size() + fields.size() * 24);
  line.append(LevelTag(level));
  line.append(stamp, n);
  line.push_back(' ');
  line.append(message);
  if (!fields.empty()) {
    line.push_back(' ');
    for (const Field& f : fields) {
      line.push_back(' ');
      line.append(f.key);
      line.push_back('=');
      line.append(f.value);
    }
  }
  line.push_back('\n');
  return line;
}

LogOutput::LogOutput(std::string filename) : filename_(std::move(filename)) {}

Status LogOutput::OpenLocked() {
  fd_.Reset(::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd_.valid()) {
    return Fail(Errorf("can't open new logfile: open {}: {}", filename_, ErrnoText(errno)));
  }
  return {};
}

Result<std::size_t> LogOutput::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) {
    if (auto opened = OpenLocked(); !opened) return Fail(opened.error());
  }
  if (int err = WriteAll(fd_.get(), line); err != 0) {
    // The file may have gone bad under us (its file system remounted, a descriptor
    // limit hit earlier): one fresh open and one more try.
    if (auto opened = OpenLocked(); !opened) return Fail(opened.error());
    if (err = WriteAll(fd_.get(), line); err != 0) {
      Error e = Errorf("write {}: {}", filename_, ErrnoText(err));
      PrintStdout(e.message() + "\n");
      return Fail(e);
    }
  }
  PrintStdout(line);
  return line.size();
}

void LogOutput::Close() {
  std::lock_guard lock(mu_);
  fd_.Reset();
}

void Logger::Log(Level level, std::string_view message) const {
  if (!Enabled(level)) return;
  std::string line = FormatLine(level, std::chrono::system_clock::now(), message, fields_);
  if (auto written = out_->Write(line); !written) {
    // The log has nowhere else to go; say so once per lost line where an operator looks.
    std::fprintf(stderr, "remote-agent-sdk: failed to write log line: %s\n", written.error().message().c_str());
  }
}

Logger Logger::WithFieldText(std::string_view key, std::string value) const {
  std::vector<Field> fields = fields_;
  for (Field& f : fields) {
    if (f.key == key) {
      f.value = std::move(value);
      return Logger(level_, out_, std::move(fields));
    }
  }
  fields.push_back(Field{std::string(key), std::move(value)});
  return Logger(level_, out_, std::move(fields));
}

Logger New() { return Logger(LevelFromEnv(), std::make_shared<LogOutput>(RootPath(kLogFile))); }

}  // namespace orvel::sdk::logging
