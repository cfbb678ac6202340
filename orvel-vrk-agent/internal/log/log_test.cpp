#include "orvel-vrk-agent/internal/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::agent::log {
namespace {

using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::ScratchDir;

// 2026-12-14T08:09:10Z
const auto kWhen = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours(8) +
                   std::chrono::minutes(9) + std::chrono::seconds(10) + std::chrono::milliseconds(700);

TEST(LogFormat, LineWithAndWithoutSourceInLocalTime) {
  {
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(FormatLine(Level::kInfo, kWhen, "daemon", "Starting daemon..."),
              "2026-12-14T08:09:10Z[info]<daemon> Starting daemon...\n");
    EXPECT_EQ(FormatLine(Level::kFatal, kWhen, "", "failed to load config: x"),
              "2026-12-14T08:09:10Z[fatal] failed to load config: x\n");
  }
  {
    ScopedEnv tz("TZ", "XST-5:30");
    ::tzset();
    EXPECT_EQ(FormatLine(Level::kWarning, kWhen, "app", "m"), "2026-12-14T13:39:10+05:30[warning]<app> m\n");
  }
  ::tzset();
}

TEST(LogLevel, EnvironmentValues) {
  struct Case {
    const char* value;
    Level want;
  } cases[] = {
      {nullptr, Level::kInfo},      {"", Level::kInfo},          {"verbose", Level::kInfo},
      {"warning", Level::kWarning}, {"WaRn", Level::kWarning},   {"ERROR", Level::kError},
      {"debug", Level::kDebug},     {"trace", Level::kTrace},    {"Panic", Level::kPanic},
      {"fatal", Level::kFatal},     {"info", Level::kInfo},      {" debug", Level::kInfo},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLevel(c.value), c.want) << (c.value ? c.value : "(unset)");
  }
}

// Runs `body` in a child whose standard output goes to `out`; returns the child's status.
int WithStdoutTo(const std::string& out, const std::function<void()>& body) {
  return testutil::RunInChild([&] {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::_Exit(3);
    body();
  });
}

TEST(LogSetup, LevelFiltersAndFileReceivesLines) {
  ScratchDir dir;
  std::string path = dir / "deep/er/agent.log";
  int status = WithStdoutTo(dir / "stdout", [&] {
    ::umask(0);
    ::setenv("VRK_LOG_LEVEL", "Warning", 1);
    ::setenv("VRK_LOG_PATH", path.c_str(), 1);
    log::Setup();
    Entry e("daemon");
    e.Info("hidden");
    e.Warn("Daemon started");
    Logger().Error("plain {}", 7);
  });
  ASSERT_EQ(status, 0);
  std::string text = ReadFile(path);
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_NE(text.find("[warning]<daemon> Daemon started\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[error] plain 7\n"), std::string::npos) << text;
  EXPECT_EQ(ReadFile(dir / "stdout"), "");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir / "deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // A second process appends.
  ASSERT_EQ(WithStdoutTo(dir / "stdout", [&] {
              ::setenv("VRK_LOG_PATH", path.c_str(), 1);
              ::setenv("VRK_LOG_LEVEL", "info", 1);
              log::Setup();
              Entry("x").Info("second");
            }),
            0);
  testutil::ExpectInOrder(ReadFile(path), {"Daemon started", "plain 7", "<x> second"});
}

TEST(LogSetup, UnusablePathFallsBackToStdoutWithBothWarnings) {
  ScratchDir dir;
  testutil::WriteFile(dir / "file", "not a directory");
  std::string path = dir / "file/sub/agent.log";
  ASSERT_EQ(WithStdoutTo(dir / "stdout", [&] {
              ::unsetenv("VRK_LOG_LEVEL");
              ::setenv("VRK_LOG_PATH", path.c_str(), 1);
              log::Setup();
              Entry("daemon").Info("after");
            }),
            0);
  std::string out = ReadFile(dir / "stdout");
  testutil::ExpectInOrder(out, {"[warning] Failed to create log directory " + dir / "file/sub" + ": mkdir " +
                                    dir / "file" + ": not a directory, falling back to stdout\n",
                                "[warning] Failed to open log file " + path + ": open " + path +
                                    ": not a directory, falling back to stdout\n",
                                "[info]<daemon> after\n"});
}

TEST(LogSetup, UnsetPathWritesToStdout) {
  ScratchDir dir;
  ASSERT_EQ(WithStdoutTo(dir / "stdout", [&] {
              ::unsetenv("VRK_LOG_PATH");
              ::setenv("VRK_LOG_LEVEL", "debug", 1);
              log::Setup();
              Entry("gps").Debug("d");
              Entry("gps").Trace("t");
            }),
            0);
  std::string out = ReadFile(dir / "stdout");
  EXPECT_NE(out.find("[debug]<gps> d\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("<gps> t"), std::string::npos) << out;
}

}  // namespace
}  // namespace orvel::agent::log
