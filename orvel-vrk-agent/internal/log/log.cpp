#include "orvel-vrk-agent/internal/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "common/text_forms.h"

namespace orvel::agent::log {
namespace {

// The process logger. Never destroyed, so that lines written from static destructors
// or atexit handlers still find it.
struct ProcessLogger {
  std::mutex mu;                // serialises lines; guards everything below
  int fd = STDERR_FILENO;       // where lines go
  int owned_fd = -1;            // the log file, when this logger opened one
  // Read without the lock on every call site's level check.
  std::atomic<Level> level{Level::kInfo};
};

ProcessLogger& Get() {
  static ProcessLogger* logger = new ProcessLogger();
  return *logger;
}

// Writes all of `line`; errors are dropped (log output errors go nowhere).
void Emit(int fd, std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// mkdir -p with mode 0755; the error names the directory that could not be made.
std::string MakeDirs(const std::string& dir) {
  std::string path;
  size_t at = 0;
  while (at != std::string::npos) {
    size_t slash = dir.find('/', at + 1);
    path = dir.substr(0, slash);
    at = slash;
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
      struct stat st{};
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fmt::format("mkdir {}: not a directory", path);
    }
    return fmt::format("mkdir {}: {}", path, ErrnoText(errno));
  }
  return "";
}

}  // namespace

std::string_view LevelName(Level level) {
  static constexpr std::array<std::string_view, 7> kNames = {"panic", "fatal", "error", "warning",
                                                             "info",  "debug", "trace"};
  auto i = static_cast<size_t>(level);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

Level ParseLevel(const char* value) {
  std::string v = value ? value : "";
  for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (v == "PANIC") return Level::kPanic;
  if (v == "FATAL") return Level::kFatal;
  if (v == "ERROR") return Level::kError;
  if (v == "WARN" || v == "WARNING") return Level::kWarning;
  if (v == "DEBUG") return Level::kDebug;
  if (v == "TRACE") return Level::kTrace;
  return Level::kInfo;
}

void Setup() {
  ProcessLogger& l = Get();
  {
    std::lock_guard lock(l.mu);
    l.level.store(ParseLevel(std::getenv("VRK_LOG_LEVEL")), std::memory_order_relaxed);
    l.fd = STDOUT_FILENO;
    if (l.owned_fd >= 0) {
      ::close(l.owned_fd);
      l.owned_fd = -1;
    }
  }
  const char* env = std::getenv("VRK_LOG_PATH");
  std::string path = env ? env : "";
  if (path.empty()) return;

  // Both steps are tried even when the first fails: each failure is reported, and
  // output stays on standard output.
  std::string dir = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
    if (std::string err = MakeDirs(dir); !err.empty()) {
      Write(Level::kWarning, "",
            fmt::format("Failed to create log directory {}: {}, falling back to stdout", dir, err));
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0700);
  if (fd < 0) {
    Write(Level::kWarning, "",
          fmt::format("Failed to open log file {}: open {}: {}, falling back to stdout", path, path,
                      ErrnoText(errno)));
    return;
  }
  std::lock_guard lock(l.mu);
  l.fd = fd;
  l.owned_fd = fd;
}

std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view source,
                       std::string_view message) {
  std::string stamp = TimeRFC3339Local(std::chrono::floor<std::chrono::seconds>(when));
  if (source.empty()) return fmt::format("{}[{}] {}\n", stamp, LevelName(level), message);
  return fmt::format("{}[{}]<{}> {}\n", stamp, LevelName(level), source, message);
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= static_cast<int>(Get().level.load(std::memory_order_relaxed));
}

void Write(Level level, std::string_view source, std::string_view message) {
  if (!Enabled(level)) return;
  std::string line = FormatLine(level, std::chrono::system_clock::now(), source, message);
  ProcessLogger& l = Get();
  std::lock_guard lock(l.mu);
  Emit(l.fd, line);
}

}  // namespace orvel::agent::log
