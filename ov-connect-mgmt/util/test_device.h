// Test support for ov-connect-mgmt: a simulated device under a fresh ORVEL_ROOT with the
// built program placed at /sbin/ov-connect-mgmt (as the agent runs it), "/usr/bin/bash"
// and the connection manager's dialog script below the root, and helpers to edit the
// simulated connection manager's state, read its call log and run the program.
//
//   TestDevice dev;
//   dev.Edit([](nlohmann::json& st) { st["faults"]["zrb_control_stop"] = {{"code", 13}}; });
//   TestDevice::Result r = dev.Run({"stop"});
//   EXPECT_EQ(r.out, "Err(Operation already in progress)\n");
//   EXPECT_EQ(dev.Calls()[0]["fn"], "zrb_control_stop");
//
// Sets ORVEL_ROOT in the test process for its lifetime (the library is also called in
// process); one TestDevice at a time, from one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/libzrb/zrb.h"

extern char** environ;

namespace orvel::ocm::util {

class TestDevice {
 public:
  struct Result {
    std::string out;
    std::string err;
    int status = -1;  // exit status; 128 + signal when killed
  };

  TestDevice() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ov-connect-mgmt-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    if (const char* old = std::getenv("ORVEL_ROOT")) old_root_ = old;
    ::setenv("ORVEL_ROOT", root_.c_str(), 1);
    namespace fs = std::filesystem;
    fs::create_directories(Path("/sbin"));
    fs::create_symlink(BuildDir() + "/bin/ov-connect-mgmt", Path("/sbin/ov-connect-mgmt"));
    fs::create_directories(Path("/usr/bin"));
    fs::create_symlink("/usr/bin/bash", Path("/usr/bin/bash"));
    fs::create_directories(Path("/lib/orvel/OrvelConnectionManager/script"));
    fs::copy_file(SourceDir() + "/platform/libzrb/configure_dialog.sh",
                  Path("/lib/orvel/OrvelConnectionManager/script/configure_dialog.sh"));
  }

  ~TestDevice() {
    if (old_root_) {
      ::setenv("ORVEL_ROOT", old_root_->c_str(), 1);
    } else {
      ::unsetenv("ORVEL_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  const std::string& root() const { return root_; }
  std::string Path(std::string_view device_path) const { return root_ + std::string(device_path); }
  std::string Program() const { return Path("/sbin/ov-connect-mgmt"); }

  // The simulated connection manager's state; the fixture device when none was written.
  nlohmann::json State() const {
    if (!std::filesystem::exists(Path(kStateFile))) {
      std::free(zrb_control_get_state());  // creates the fixture's state file
      ClearCalls();
    }
    return nlohmann::json::parse(ReadFile(kStateFile));
  }
  void SetState(const nlohmann::json& state) const { WriteFile(kStateFile, state.dump(2)); }
  void Edit(const std::function<void(nlohmann::json&)>& edit) const {
    nlohmann::json st = State();
    edit(st);
    SetState(st);
  }

  // The library calls so far, one object per call: {"fn", "args", "result"}.
  std::vector<nlohmann::json> Calls() const {
    std::vector<nlohmann::json> calls;
    std::ifstream in(Path(kCallLog));
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }
  void ClearCalls() const { std::filesystem::remove(Path(kCallLog)); }

  // Runs the program from /sbin below the root with `args`, `input` on its standard input.
  Result Run(const std::vector<std::string>& args, std::string_view input = "") const {
    return RunProgram(Program(), args, input);
  }

  static Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                           std::string_view input = "") {
    ::signal(SIGPIPE, SIG_IGN);  // a child that exits without reading its input
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    Result r;
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      r.err = "spawn failed";
      return r;
    }
    // Small inputs fit the pipe; the child may also exit without reading them.
    if (!input.empty()) {
      [[maybe_unused]] ssize_t n = ::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  std::string ReadFile(std::string_view device_path) const {
    std::ifstream in(Path(device_path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void WriteFile(std::string_view device_path, std::string_view content) const {
    std::filesystem::path p = Path(device_path);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

  static std::string BuildDir() {
    const char* dir = std::getenv("ORVEL_BUILD_DIR");
    return dir ? dir : ".";
  }
  static std::string SourceDir() {
    const char* dir = std::getenv("ORVEL_SOURCE_DIR");
    return dir ? dir : ".";
  }

  static constexpr std::string_view kStateFile = "/platform/libzrb/state.json";
  static constexpr std::string_view kCallLog = "/platform/libzrb/calls.log";

 private:
  std::string root_;
  std::optional<std::string> old_root_;
};

}  // namespace orvel::ocm::util
