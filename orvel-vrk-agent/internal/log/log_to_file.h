// LogToFile, for tests: while the object lives, the agent's log goes to `path` (at
// `level` when one is given, else the default); on destruction the logger is set up again
// from an environment without the two variables.
//
//   std::optional<log::LogToFile> log_;
//   void SetUp() override { log_.emplace(dir_.path() + "/agent.log", "debug"); }
//   void TearDown() override { log_.reset(); }
//
// Not thread-safe: it changes the process environment.
#pragma once

#include <cstdlib>
#include <string>

#include "orvel-vrk-agent/internal/log/log.h"

namespace orvel::agent::log {

class LogToFile {
 public:
  explicit LogToFile(const std::string& path, const char* level = nullptr) {
    ::setenv("VRK_LOG_PATH", path.c_str(), 1);
    if (level != nullptr) ::setenv("VRK_LOG_LEVEL", level, 1);
    Setup();
  }
  ~LogToFile() {
    ::unsetenv("VRK_LOG_PATH");
    ::unsetenv("VRK_LOG_LEVEL");
    Setup();
  }
  LogToFile(const LogToFile&) = delete;
  LogToFile& operator=(const LogToFile&) = delete;
};

}  // namespace orvel::agent::log
