#include "platform/sim/standin.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace orvel::platform::standin {
namespace {

std::string Join(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

bool IsDir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// An absent file gives nullopt and an empty one gives "", a difference Begin relies on: an empty
// "output" file still ends the process.
std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void LogCall(std::string_view tool, const std::vector<std::string>& args) {
  std::error_code ec;
  std::filesystem::create_directories(SimDir(), ec);
  std::string line(tool);
  if (!args.empty()) line.append(" ").append(Join(args));
  line += "\n";
  // One write in append mode: concurrent calls never interleave within a line.
  int fd = ::open((SimDir() + "/calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

std::string SimDir() {
  // Trailing slashes go, so "/srv/dev//" gives "/srv/dev/platform". A root of "/" would give
  // "/platform" on the machine itself, which is why Begin refuses it first.
  std::string root = std::getenv("ORVEL_ROOT") ? std::getenv("ORVEL_ROOT") : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + "/platform";
}

std::string ToolDir(std::string_view tool) { return SimDir() + "/" + std::string(tool); }

void Begin(std::string_view tool, const std::vector<std::string>& args) {
  const char* root = std::getenv("ORVEL_ROOT");
  if (root == nullptr || std::string_view(root).find_first_not_of('/') == std::string_view::npos) {
    std::fprintf(stderr, "%.*s (simulated): ORVEL_ROOT names no device root\n", static_cast<int>(tool.size()),
                 tool.data());
    std::exit(1);
  }
  LogCall(tool, args);
  const std::string faults = ToolDir(tool) + "/fault/";
  std::string found = IsDir(faults + "all") ? faults + "all" : "";
  std::string key;
  // Arguments are copied because each "/" becomes "_", keeping a key one directory name. For "stop
  // nginx" the keys tried are "stop", then "stop nginx"; a later match replaces an earlier one.
  for (std::string a : args) {
    for (char& c : a) {
      if (c == '/') c = '_';
    }
    key += key.empty() ? a : " " + a;
    if (IsDir(faults + key)) found = faults + key;
  }
  if (found.empty()) return;
  if (auto delay = Slurp(found + "/delay")) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(delay->c_str(), nullptr)));
  }
  // A warning on standard error before the tool's own behaviour (or the fault's).
  if (auto error = Slurp(found + "/error")) {
    std::fwrite(error->data(), 1, error->size(), stderr);
    std::fflush(stderr);
  }
  auto status = Slurp(found + "/status");
  // An "output" file without "status" exits with 0. With neither of them, a delay or warning is
  // played and the tool carries on.
  const int code = status ? std::atoi(status->c_str()) : 0;
  if (auto output = Slurp(found + "/output")) {
    std::fwrite(output->data(), 1, output->size(), stdout);
    std::fflush(stdout);
    std::exit(code);
  }
  if (status) std::exit(code);
}

void UsageError(std::string_view tool, std::string_view message) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(tool.size()), tool.data(), static_cast<int>(message.size()),
               message.data());
  std::exit(1);
}

int PollTimeoutMs(uint64_t deadline_usec, int cap_ms) {
  if (deadline_usec == UINT64_MAX) return cap_ms;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t now_usec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  // Also keeps the unsigned subtraction below from wrapping round.
  if (deadline_usec <= now_usec) return 0;
  // With 1500 microseconds left this gives (1500 + 999) / 1000 = 2 ms; rounding down would wake
  // the caller before its deadline.
  const uint64_t ms = (deadline_usec - now_usec + 999) / 1000;
  if (cap_ms >= 0 && ms >= static_cast<uint64_t>(cap_ms)) return cap_ms;
  return ms > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace orvel::platform::standin
