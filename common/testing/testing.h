// Small helpers shared by the tests of every deliverable: a scratch directory removed at
// the end of its scope, whole-file reads and writes, a scoped environment variable, a
// forked child for checks that change process-wide state, a bounded wait, and a capture
// of what the process prints.
//
//   orvel::testutil::ScratchDir dir;                  // /tmp/orvel-test-XXXXXX
//   orvel::testutil::WriteFile(dir / "a/b.txt", "x"); // parents created
//   ASSERT_TRUE(orvel::testutil::WaitFor([&] { return Ready(); }));
//   orvel::testutil::ExpectInOrder(log, {"starting", "ready"});
//
// Not thread-safe: ScopedEnv changes the process environment.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::testutil {

// A fresh directory below /tmp (short, so socket paths inside it stay under the limit).
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "orvel-test") {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `text` to `path` (parents created) and gives it `mode`.
inline void WriteFile(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Sets (or with nullptr unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs `body` in a forked child, which ends with status 0 when `body` returns, and
// returns the child's wait status. Assertions inside `body` cannot report; the child
// signals failure through its exit status (std::exit(2) etc.) or through files.
inline int RunInChild(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when unreadable.
inline long ProcStatusKb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(std::string(key) + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

// Polls `pred` until it holds or `limit` passes; returns its last answer. The limit only
// bounds a failing test.
template <class Pred>
bool WaitFor(Pred&& pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Expects `needles` to appear in `text` in this order (each after the end of the one
// before); names the first that is missing or out of order.
inline void ExpectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const std::string& n : needles) {
    size_t found = text.find(n, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << n << "\n" << text;
    at = found + n.size();
  }
}

// Captures what the process writes to one of its descriptors (standard output by
// default) for the scope: the descriptor points at a temporary file until Stop or the
// end of the scope. gtest's own messages written meanwhile land in the capture too, so
// call Stop before asserting on what came out.
//
//   testutil::CaptureFd out;        // standard output
//   Print();
//   EXPECT_EQ(out.Stop(), "line\n");
class CaptureFd {
 public:
  explicit CaptureFd(int fd = STDOUT_FILENO) : fd_(fd) {
    std::fflush(nullptr);
    char tmpl[] = "/tmp/orvel-capture-XXXXXX";
    file_ = ::mkstemp(tmpl);
    if (file_ < 0) std::abort();
    ::unlink(tmpl);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~CaptureFd() { Stop(); }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // What was written so far, while the capture goes on.
  std::string Text() const {
    std::fflush(nullptr);
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }
  // Restores the descriptor and returns everything written meanwhile; later calls
  // return the same text.
  std::string Stop() {
    if (saved_ >= 0) {
      text_ = Text();
      ::dup2(saved_, fd_);
      ::close(saved_);
      ::close(file_);
      saved_ = -1;
    }
    return text_;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace orvel::testutil
