/*
 * Exercises the SDK log from four sides: the level chosen from the environment, the exact bytes of
 * a formatted line, loggers that carry fields, and the file output with its reopening and failure
 * paths. Tests that go through New or NewWithField redirect ORVEL_ROOT to a scratch directory
 * first, since the log path is resolved when the logger is made; the others hand a LogOutput its
 * filename directly. Standard output is captured around the writes because a line is copied there
 * only after the file has taken it, so comparing the two shows which branch of Write ran.
 */
#include "remote-agent-sdk/internal/logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::sdk::logging {
namespace {

using testutil::CaptureFd;
using testutil::ReadFile;
using testutil::ScopedEnv;
using testutil::ScratchDir;

// Local time of the test process: nine hours east of UTC, no zone database needed.
class LocalTime {
 public:
  // The member initialiser puts TZ in place before the body runs, so tzset reads the new value;
  // localtime_r alone need not look at TZ again. POSIX counts the offset westward, hence -9 for a
  // zone ahead of UTC.
  LocalTime() : tz_("TZ", "JST-9") { tzset(); }
  ~LocalTime() { tzset(); }

 private:
  ScopedEnv tz_;
};

TEST(LogLevel, FromEnvironmentComparedExactly) {
  struct Case {
    const char* value;
    Level want;
  };
  // A null value stands for the variable being unset. The near misses in case, length and trailing
  // blank must all fall through to info.
  const Case cases[] = {
      {"DEBUG", Level::kDebug}, {"ERROR", Level::kError}, {"WARN", Level::kWarning},  {"INFO", Level::kInfo},
      {"debug", Level::kInfo},  {"WARNING", Level::kInfo}, {"warn", Level::kInfo},    {"", Level::kInfo},
      {nullptr, Level::kInfo},  {"DEBUG ", Level::kInfo},  {"TRACE", Level::kInfo},
  };
  for (const Case& c : cases) {
    ScopedEnv env(kLevelEnv, c.value);
    EXPECT_EQ(LevelFromEnv(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(LogFormat, TagsTimeMessageAndFields) {
  LocalTime tz;
  // 2026-12-14 00:30:05 UTC is 09:30:05 in the test's local time.
  auto when = std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + std::chrono::minutes(30) +
              std::chrono::seconds(5) + std::chrono::milliseconds(999);
  // The 999 ms in the time above must not round up: FormatLine floors to whole seconds, so 05.999
  // is shown as 05.
  const std::vector<Field> origin = {{"origin", "enrollment"}};
  struct Case {
    Level level;
    std::string message;
    std::vector<Field> fields;
    std::string want;
  };
  // Fields are set off by two blanks, one for the group and one before each key. With an empty
  // message the blank after the time stays too, which makes three.
  const Case cases[] = {
      {Level::kWarning, "x", origin, "[WARN] 2026-12-14 09:30:05 x  origin=enrollment\n"},
      {Level::kDebug, "m", {}, "[DBUG] 2026-12-14 09:30:05 m\n"},
      {Level::kError, "m", {}, "[ERRO] 2026-12-14 09:30:05 m\n"},
      {Level::kInfo, "m", {}, "[INFO] 2026-12-14 09:30:05 m\n"},
      {Level::kTrace, "m", {}, "[TRACE] 2026-12-14 09:30:05 m\n"},
      {Level::kFatal, "m", {}, "[FATAL] 2026-12-14 09:30:05 m\n"},
      {Level::kPanic, "m", {}, "[PANIC] 2026-12-14 09:30:05 m\n"},
      {Level::kInfo, "", origin, "[INFO] 2026-12-14 09:30:05   origin=enrollment\n"},
      {Level::kInfo, "two", {{"a", "1"}, {"b", "x y"}}, "[INFO] 2026-12-14 09:30:05 two  a=1 b=x y\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLine(c.level, when, c.message, c.fields), c.want);
}

TEST(Logger, WritesFileAndStdoutFromItsLevelUp) {
  ScratchDir root;
  ScopedEnv r("ORVEL_ROOT", root.path().c_str());
  std::filesystem::create_directories(root / "var/log");
  const std::string file = root / "var/log/remote-agent-sdk.log";

  for (const char* level : {"WARN", "DEBUG"}) {
    // The output appends, so lines of the WARN pass would otherwise still be in the file when the
    // DEBUG pass reads it.
    std::filesystem::remove(file);
    // Must be set before the logger is made: New reads the level once and the logger keeps it.
    ScopedEnv env(kLevelEnv, level);
    Logger log = NewWithField("origin", "vrkg2");
    CaptureFd out;
    log.Debug("d {}", 1);
    log.Info("i {}", 2);
    log.Warn("w {}", 3);
    log.Error("e {}", 4);
    std::string printed = out.Stop();
    std::string written = ReadFile(file);
    EXPECT_EQ(printed, written);
    bool debug = std::string_view(level) == "DEBUG";
    EXPECT_EQ(written.find(" d 1  origin=vrkg2\n") != std::string::npos, debug) << written;
    EXPECT_EQ(written.find(" i 2  origin=vrkg2\n") != std::string::npos, debug) << written;
    testutil::ExpectInOrder(written, {"[WARN] ", " w 3  origin=vrkg2\n", "[ERRO] ", " e 4  origin=vrkg2\n"});
  }
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. With a mask of
  // 022, for example, the expected mode is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Logger, FieldsAddAndReplace) {
  ScratchDir dir;
  Logger log(Level::kInfo, std::make_shared<LogOutput>(dir / "sdk.log"));
  Logger a = log.WithField("origin", "sparkplugb").WithField("n", 3);
  // Replacing a field keeps its position and the count at two, and leaves the logger it was
  // derived from as it was.
  Logger b = a.WithField("origin", "vrkg2");
  ASSERT_EQ(a.fields().size(), 2u);
  EXPECT_EQ(a.fields()[0].value, "sparkplugb");
  EXPECT_EQ(a.fields()[1].value, "3");
  ASSERT_EQ(b.fields().size(), 2u);
  EXPECT_EQ(b.fields()[0].value, "vrkg2");
  EXPECT_TRUE(log.fields().empty());  // the parent is unchanged
}

TEST(Logger, AppendsToExistingFile) {
  ScratchDir dir;
  testutil::WriteFile(dir / "sdk.log", "earlier\n");
  {
    Logger log(Level::kInfo, std::make_shared<LogOutput>(dir / "sdk.log"));
    CaptureFd out;
    log.Info("later");
  }
  testutil::ExpectInOrder(ReadFile(dir / "sdk.log"), {"earlier\n", " later\n"});
}

// The open fails, so Write returns before its copy to standard output, and WriteLine reports only
// the error's text on standard error, not the line.
TEST(Logger, UnwritableLogDirectoryWritesNothingAnywhere) {
  ScratchDir root;
  ScopedEnv r("ORVEL_ROOT", root.path().c_str());
  // "/var/log" is a plain file, so the log cannot be made whatever the test's rights.
  testutil::WriteFile(root / "var/log", "");
  Logger log = NewWithField("origin", "enrollment");
  CaptureFd out;
  CaptureFd err(STDERR_FILENO);
  log.Error("lost line");
  std::string printed = out.Stop();
  std::string complaint = err.Stop();
  EXPECT_EQ(printed, "");
  EXPECT_NE(complaint.find("can't open new logfile: open " + (root / "var/log/remote-agent-sdk.log")),
            std::string::npos)
      << complaint;
  EXPECT_EQ(complaint.find("lost line"), std::string::npos);
}

// Write reopens only after an error or a Close. Writing to an unlinked file still succeeds through
// the open descriptor, so the second call returns its 4 bytes and creates no new file.
TEST(LogOutput, DeletedFileKeepsTakingLines) {
  ScratchDir dir;
  const std::string file = dir / "sdk.log";
  LogOutput out(file);
  CaptureFd captured;
  ASSERT_TRUE(out.Write("one\n").has_value());
  std::filesystem::remove(file);
  auto second = out.Write("two\n");
  std::string printed = captured.Stop();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 4u);
  EXPECT_FALSE(std::filesystem::exists(file));  // still the deleted file, not a new one
  EXPECT_EQ(printed, "one\ntwo\n");
}

// Unlike a bare deletion, Close drops the descriptor, so the next Write creates the file afresh
// and it holds only the second line.
TEST(LogOutput, CloseReopensOnNextWrite) {
  ScratchDir dir;
  const std::string file = dir / "sdk.log";
  LogOutput out(file);
  CaptureFd captured;
  ASSERT_TRUE(out.Write("one\n").has_value());
  out.Close();
  out.Close();  // closing a closed output does nothing
  std::filesystem::remove(file);
  ASSERT_TRUE(out.Write("two\n").has_value());
  captured.Stop();
  EXPECT_EQ(ReadFile(file), "two\n");
}

TEST(LogOutput, FailedRetryPrintsErrorInsteadOfLine) {
  // Every write to /dev/full fails with "no space left on device", also after reopening.
  LogOutput out("/dev/full");
  CaptureFd captured;
  auto r = out.Write("line\n");
  std::string printed = captured.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write /dev/full: no space left on device");
  EXPECT_EQ(printed, "write /dev/full: no space left on device\n");
}

}  // namespace
}  // namespace orvel::sdk::logging
