#include "orvel-edge/pkg/edgef/log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace orvel::edge::edgef {
namespace {

// The process logger. Never destroyed, so that lines written from static destructors
// or atexit handlers still find it.
struct ProcessLogger {
  std::mutex mu;             // serialises lines and guards `out`
  std::FILE* out = stderr;   // where lines go
  Level level = Level::kInfo;  // fixed at creation
};

std::once_flag g_once;
std::atomic<ProcessLogger*> g_logger{nullptr};  // set once under g_once, never reset

std::string_view LevelName(Level level) {
  static constexpr std::array<std::string_view, 7> kNames = {"PANIC", "FATAL", "ERROR", "WARNING",
                                                             "INFO",  "DEBUG", "TRACE"};
  auto i = static_cast<std::size_t>(level);
  return i < kNames.size() ? kNames[i] : std::string_view("UNKNOWN");
}

ProcessLogger& Get() {
  InitLogger();
  return *g_logger.load(std::memory_order_acquire);
}

// Writes all of `line` to `out`; errors are dropped (log output errors go nowhere).
void Emit(std::FILE* out, const std::string& line) {
  int fd = fileno(out);
  if (fd < 0) {  // not backed by a descriptor (memory stream)
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    return;
  }
  // Anything already buffered in the stream (a printf to the same stdout) goes first,
  // then the line in as few write calls as the kernel allows.
  std::fflush(out);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void InitLogger() {
  std::call_once(g_once, [] {
    auto* l = new ProcessLogger();
    l->level = GetLevelEnv();
    g_logger.store(l, std::memory_order_release);
  });
}

Level GetLevelEnv() {
  const char* env = std::getenv("LOG_LEVEL");
  std::string v = env ? env : "";
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "debug") return Level::kDebug;
  if (v == "error") return Level::kError;
  if (v == "warn" || v == "warning") return Level::kWarning;
  return Level::kInfo;
}

void SetOutput(std::FILE* out) {
  ProcessLogger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || out == nullptr) return;
  ProcessLogger& l = *logger;
  std::lock_guard lock(l.mu);
  l.out = out;
  int fd = fileno(out);
  if (fd < 0) return;  // not a file: only the log lines move
  std::fflush(stdout);
  std::fflush(stderr);
  std::fflush(out);
  if (fd != STDOUT_FILENO) ::dup2(fd, STDOUT_FILENO);
  if (fd != STDERR_FILENO) ::dup2(fd, STDERR_FILENO);
  // stdout now names a file and would hold direct prints back in its buffer; unbuffered,
  // each print lands at once, in order with the log lines around it. (Line buffering
  // cannot be switched on once the stream has been used; no buffering can.)
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view origin,
                       std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line;
  line.reserve(message.size() + 64);
  line.append(LevelName(level));
  line.push_back('[');
  line.append(stamp, n);
  line.append("] <");
  line.append(origin.empty() ? std::string_view("no-tag") : origin);
  line.append("> ");
  line.append(message);
  line.push_back('\n');
  return line;
}

bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(Get().level); }

void Write(Level level, std::string_view origin, std::string_view message) {
  ProcessLogger& l = Get();
  if (static_cast<int>(level) > static_cast<int>(l.level)) return;
  std::string line = FormatLine(level, std::chrono::system_clock::now(), origin, message);
  {
    std::lock_guard lock(l.mu);
    Emit(l.out, line);
  }
  // Outside the lock: exit runs atexit handlers, which may log.
  if (level == Level::kFatal) std::exit(1);
}

}  // namespace orvel::edge::edgef
