// The processes of the machine as /proc shows them, and a fixture base that fails a test
// which leaves a process of its own running: every process the test starts carries a mark
// of the test in its environment, and passes it on to what it starts in turn, so a process
// left behind is found however far from the test it was started and whoever reaped its
// parent.
//
//   class AgentTest : public procs::NoProcessLeftBehind, public ::testing::Test { ... };
//   // first base: its destructor runs after every member of the fixture has ended
//
//   for (const procs::Proc& p : procs::Processes()) if (p.pgrp == leader) ...
//
// Not thread-safe; one NoProcessLeftBehind at a time per process (it owns a variable of the
// process environment).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::e2e::procs {

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  uint64_t start_time = 0;  // clock ticks after boot: tells a reused pid from the first
  std::string cmdline;      // the arguments joined by blanks
};

namespace detail {

// The process `pid` from its stat and cmdline; nullopt once it is gone (or a zombie,
// which has no command line any more).
inline std::optional<Proc> Read(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = testutil::ReadFile(dir + "/stat");
  // "pid (comm) state ppid pgrp ...": the name may hold blanks and parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  if (f.size() < 20 || f[0] == "Z") return std::nullopt;
  std::string cmdline = testutil::ReadFile(dir + "/cmdline");
  if (cmdline.empty()) return std::nullopt;
  if (cmdline.back() == '\0') cmdline.pop_back();
  for (char& c : cmdline) c = c == '\0' ? ' ' : c;
  return Proc{.pid = pid,
              .ppid = static_cast<pid_t>(std::stol(f[1])),
              .pgrp = static_cast<pid_t>(std::stol(f[2])),
              .start_time = std::stoull(f[19]),
              .cmdline = std::move(cmdline)};
}

// True when `pid`'s environment holds the entry `entry` ("NAME=value").
inline bool HasEnv(pid_t pid, std::string_view entry) {
  const std::string env = testutil::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env).substr(at, end - at) == entry) return true;
    at = end + 1;
  }
  return false;
}

inline std::vector<pid_t> Pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

}  // namespace detail

// Every live process but this one.
inline std::vector<Proc> Processes() {
  std::vector<Proc> out;
  for (pid_t pid : detail::Pids()) {
    if (pid == ::getpid()) continue;
    if (auto p = detail::Read(pid)) out.push_back(std::move(*p));
  }
  return out;
}

// True while the process `p` (the same one, not a later one with its pid) lives.
inline bool Alive(const Proc& p) {
  std::optional<Proc> now = detail::Read(p.pid);
  return now && now->start_time == p.start_time;
}

class NoProcessLeftBehind {
 public:
  static constexpr char kMarkVariable[] = "ORVEL_TEST_PROCESS_MARK";

  NoProcessLeftBehind() {
    if (const char* old = std::getenv(kMarkVariable)) old_ = old;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    mark_ = std::to_string(::getpid()) + "." + std::to_string(now);
    ::setenv(kMarkVariable, mark_.c_str(), 1);
  }

  // After the fixture's members: whatever they started has ended by now (a process
  // killed a moment ago is given time to go), else the test fails naming it. The ones
  // left are killed so that they trouble no later test.
  ~NoProcessLeftBehind() {
    std::vector<Proc> left;
    (void)testutil::WaitFor(
        [&] {
          left = Marked();
          return left.empty();
        },
        std::chrono::seconds(30));
    std::string names;
    for (const Proc& p : left) {
      names += "\n  " + std::to_string(p.pid) + ": " + p.cmdline;
      ::kill(p.pid, SIGKILL);
    }
    EXPECT_TRUE(left.empty()) << "processes of the test still running:" << names;
    if (old_) {
      ::setenv(kMarkVariable, old_->c_str(), 1);
    } else {
      ::unsetenv(kMarkVariable);
    }
  }

  NoProcessLeftBehind(const NoProcessLeftBehind&) = delete;
  NoProcessLeftBehind& operator=(const NoProcessLeftBehind&) = delete;

  // The live processes that carry this test's mark.
  std::vector<Proc> Marked() const {
    const std::string entry = std::string(kMarkVariable) + "=" + mark_;
    std::vector<Proc> out;
    for (Proc& p : Processes()) {
      if (detail::HasEnv(p.pid, entry)) out.push_back(std::move(p));
    }
    return out;
  }

 private:
  std::string mark_;
  std::optional<std::string> old_;
};

}  // namespace orvel::e2e::procs
