#include "orvel-edge/pkg/edgef/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/fs.h"
#include "common/log.h"

namespace orvel::edge::edgef {
namespace {

// Lines go to a stdio stream's descriptor, after whatever the stream itself still holds,
// so that a print made just before a log line stays before it.
class StreamSink final : public orvel::log::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    int fd = fileno(out_);
    if (fd < 0) {  // not backed by a descriptor (memory stream)
      std::fwrite(line.data(), 1, line.size(), out_);
      std::fflush(out_);
      return;
    }
    std::fflush(out_);
    (void)orvel::WriteAll(fd, line);  // log output errors go nowhere
  }

  // Lines go to `out` from now on; when it is a file, the process's standard output and
  // error are made that same file.
  void Redirect(std::FILE* out) {
    std::lock_guard lock(mu_);
    out_ = out;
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

 private:
  std::mutex mu_;            // serialises lines; guards out_
  std::FILE* out_ = stderr;  // where lines go
};

// The process logger. Never destroyed, so that lines written from static destructors
// or atexit handlers still find it.
struct ProcessLogger {
  std::shared_ptr<StreamSink> sink = std::make_shared<StreamSink>();
  orvel::log::Channel channel{GetLevelEnv(), FormatEntry, sink};  // LOG_LEVEL, read once here

  static std::string FormatEntry(const orvel::log::Entry& e) {
    return FormatLine(e.level, e.time, orvel::log::FieldValue(e.fields, "origin"), e.message);
  }
};

std::once_flag g_once;
std::atomic<ProcessLogger*> g_logger{nullptr};  // set once under g_once, never reset

ProcessLogger& Get() {
  InitLogger();
  return *g_logger.load(std::memory_order_acquire);
}

}  // namespace

void InitLogger() {
  std::call_once(g_once, [] {
    g_logger.store(new ProcessLogger(), std::memory_order_release);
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

void SetLevel(Level level) { Get().channel.SetLevel(level); }

void SetOutput(std::FILE* out) {
  ProcessLogger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || out == nullptr) return;
  logger->sink->Redirect(out);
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
  line.append(orvel::log::LevelNameUpper(level));
  line.push_back('[');
  line.append(stamp, n);
  line.append("] <");
  line.append(origin.empty() ? std::string_view("no-tag") : origin);
  line.append("> ");
  line.append(message);
  line.push_back('\n');
  return line;
}

bool Enabled(Level level) { return Get().channel.Enabled(level); }

void Write(Level level, std::string_view origin, std::string_view message) {
  const orvel::log::Channel& channel = Get().channel;
  if (!channel.Enabled(level)) return;
  const orvel::log::Field tag{"origin", std::string(origin)};
  channel.Write(level, {&tag, 1}, message);
  if (level == Level::kFatal) {
    channel.Flush();
    std::exit(1);  // outside every lock: exit runs atexit handlers, which may log
  }
}

}  // namespace orvel::edge::edgef
