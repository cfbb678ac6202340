#include "orvel-vrk-agent/internal/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "common/text_forms.h"
#include "common/unique_fd.h"

namespace orvel::agent::log {
namespace {

// The process logger. Never destroyed, so that lines written from static destructors
// or atexit handlers still find it.
struct ProcessLogger {
  std::shared_ptr<orvel::log::FdSink> sink = std::make_shared<orvel::log::FdSink>(STDERR_FILENO);
  orvel::log::Channel channel{Level::kInfo, FormatEntry, sink};

  static std::string FormatEntry(const orvel::log::Entry& e) {
    return FormatLine(e.level, e.time, orvel::log::FieldValue(e.fields, "source"), e.message);
  }
};

ProcessLogger& Get() {
  static ProcessLogger* logger = new ProcessLogger();
  return *logger;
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
  l.channel.SetLevel(ParseLevel(std::getenv("VRK_LOG_LEVEL")));
  l.sink->SetFd(STDOUT_FILENO);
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
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0700));
  if (!fd.valid()) {
    Write(Level::kWarning, "",
          fmt::format("Failed to open log file {}: open {}: {}, falling back to stdout", path, path,
                      ErrnoText(errno)));
    return;
  }
  l.sink->SetFd(std::move(fd));
}

std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view source,
                       std::string_view message) {
  std::string stamp = TimeRFC3339Local(std::chrono::floor<std::chrono::seconds>(when));
  if (source.empty()) return fmt::format("{}[{}] {}\n", stamp, LevelName(level), message);
  return fmt::format("{}[{}]<{}> {}\n", stamp, LevelName(level), source, message);
}

bool Enabled(Level level) { return Get().channel.Enabled(level); }

void Write(Level level, std::string_view source, std::string_view message) {
  const orvel::log::Channel& channel = Get().channel;
  if (!channel.Enabled(level)) return;
  if (source.empty()) return channel.Write(level, {}, message);
  const orvel::log::Field field{"source", std::string(source)};
  channel.Write(level, {&field, 1}, message);
}

void WriteFatal(std::string_view source, std::string_view message) {
  Write(Level::kFatal, source, message);
  Get().channel.Flush();
  std::exit(1);
}

}  // namespace orvel::agent::log
