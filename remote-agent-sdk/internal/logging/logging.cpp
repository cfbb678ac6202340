#include "remote-agent-sdk/internal/logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

#include "common/fs.h"
#include "common/log.h"
#include "common/root.h"
#include "common/text_forms.h"

namespace orvel::sdk::logging {
namespace {

// One stdio call under the stream's own lock, so lines of different loggers (and other
// prints of the process) never interleave on standard output.
void PrintStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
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
                       std::span<const Field> fields) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);

  std::string line;
  line.reserve(32 + message.size() + fields.size() * 24);
  line.push_back('[');
  line.append(orvel::log::LevelTag(level));
  line.append("] ");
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
  MutexLock lock(mu_);
  if (!fd_.valid()) {
    if (auto opened = OpenLocked(); !opened) return Fail(opened.error());
  }
  if (int err = orvel::WriteAll(fd_.get(), line); err != 0) {
    // The file may have gone bad under us (its file system remounted, a descriptor
    // limit hit earlier): one fresh open and one more try.
    if (auto opened = OpenLocked(); !opened) return Fail(opened.error());
    if (err = orvel::WriteAll(fd_.get(), line); err != 0) {
      Error e = Errorf("write {}: {}", filename_, ErrnoText(err));
      PrintStdout(e.message() + "\n");
      return Fail(e);
    }
  }
  PrintStdout(line);
  return line.size();
}

void LogOutput::Close() {
  MutexLock lock(mu_);
  fd_.Reset();
}

void LogOutput::WriteLine(std::string_view line) {
  if (auto written = Write(line); !written) {
    // The log has nowhere else to go; say so once per lost line where an operator looks.
    std::fprintf(stderr, "remote-agent-sdk: failed to write log line: %s\n", written.error().message().c_str());
  }
}

Logger::Logger(Level level, std::shared_ptr<LogOutput> out, std::vector<Field> fields)
    : core_(std::make_shared<orvel::log::Channel>(
                level, [](const orvel::log::Entry& e) { return FormatLine(e.level, e.time, e.message, e.fields); },
                std::move(out)),
            std::move(fields)) {}

Logger New() { return Logger(LevelFromEnv(), std::make_shared<LogOutput>(RootPath(kLogFile))); }

}  // namespace orvel::sdk::logging
