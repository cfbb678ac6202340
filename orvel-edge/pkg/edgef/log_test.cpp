/*
 * Checks the daemon's logger in two groups. Level parsing and line layout are plain functions and
 * are called directly in the test process. The process logger is created once and SetOutput
 * redirects standard output and error for good, so those tests run in a forked child that writes
 * to a scratch file, and the parent then checks the exit status and the file's text. Where real
 * times appear, StripStamps replaces them so that the text can be compared exactly.
 */
#include "orvel-edge/pkg/edgef/log.h"

#include <sys/wait.h>

#include <ctime>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::edge::edgef {
namespace {

using orvel::testutil::ReadFile;
using orvel::testutil::RunInChild;
using orvel::testutil::ScopedEnv;
using orvel::testutil::ScratchDir;

// `text` with each time stamp "[2026-12-14T08:00:00Z]" (of that exact form) as "[T]".
std::string StripStamps(const std::string& text) {
  // In this pattern "d" stands for one digit and every other character for itself.
  const std::string form = "[dddd-dd-ddTdd:dd:ddZ]";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // The length test comes first so that text[i + j] below stays inside the text.
    bool stamp = i + form.size() <= text.size();
    for (std::size_t j = 0; stamp && j < form.size(); ++j) {
      char c = text[i + j];
      stamp = form[j] == 'd' ? (c >= '0' && c <= '9') : c == form[j];
    }
    if (stamp) {
      out += "[T]";
      i += form.size();
    } else {
      // Moves on by a single character, so a stamp that starts right after a failed match is still
      // found.
      out += text[i++];
    }
  }
  return out;
}

// 2026-12-14T08:00:00.750Z
std::chrono::system_clock::time_point Sample() {
  // The extra 750 ms show that fractions are cut, not rounded: the lines expected below say
  // 08:00:00, not 08:00:01.
  return std::chrono::system_clock::from_time_t(1797235200) + std::chrono::milliseconds(750);
}

TEST(LogLevelTest, FromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    Level want;
  };
  // Case does not matter, and whatever is not listed in GetLevelEnv falls back to info, including
  // "trace", "panic" and "fatal", although levels of those names exist.
  const Case cases[] = {
      {"debug", Level::kDebug},     {"DEBUG", Level::kDebug},     {"error", Level::kError},
      {"Error", Level::kError},     {"warn", Level::kWarning},    {"warning", Level::kWarning},
      {"Warning", Level::kWarning}, {"WARN", Level::kWarning},    {"info", Level::kInfo},
      {"trace", Level::kInfo},      {"panic", Level::kInfo},      {"fatal", Level::kInfo},
      {"", Level::kInfo},           {"verbose", Level::kInfo},    {nullptr, Level::kInfo},
  };
  for (const Case& c : cases) {
    // GetLevelEnv reads the environment at each call, so these cases need no child process.
    ScopedEnv env("LOG_LEVEL", c.value);
    EXPECT_EQ(GetLevelEnv(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(LogFormatTest, WarningLine) {
  EXPECT_EQ(FormatLine(Level::kWarning, Sample(), "bootstrap", "phase base started"),
            "WARNING[2026-12-14T08:00:00Z] <bootstrap> phase base started\n");
}

TEST(LogFormatTest, LevelNames) {
  // The value 42 matches no enumerator and must still give a printable name.
  const std::pair<Level, const char*> names[] = {
      {Level::kPanic, "PANIC"}, {Level::kFatal, "FATAL"}, {Level::kError, "ERROR"}, {Level::kWarning, "WARNING"},
      {Level::kInfo, "INFO"},   {Level::kDebug, "DEBUG"}, {Level::kTrace, "TRACE"}, {static_cast<Level>(42), "UNKNOWN"},
  };
  for (const auto& [level, name] : names) {
    EXPECT_EQ(FormatLine(level, Sample(), "t", "m"), std::string(name) + "[2026-12-14T08:00:00Z] <t> m\n");
  }
}

TEST(LogFormatTest, ZoneEastOfUtcStillPrintsUtc) {
  // In a POSIX TZ string the sign is reversed, so "JST-9" is nine hours ahead of UTC. Local time
  // would print 17:00 there and in Tokyo, and 22:00 in Kiritimati.
  for (const char* tz : {"JST-9", "Asia/Tokyo", "Pacific/Kiritimati"}) {
    ScopedEnv env("TZ", tz);
    ::tzset();
    EXPECT_EQ(FormatLine(Level::kInfo, Sample(), "sysman", "x"), "INFO[2026-12-14T08:00:00Z] <sysman> x\n") << tz;
  }
  ::tzset();
}

TEST(LogFormatTest, NoTagAndMultilineMessage) {
  // Line breaks inside a message are kept as they are; only the final one is added.
  EXPECT_EQ(FormatLine(Level::kInfo, Sample(), "", "a\nb"), "INFO[2026-12-14T08:00:00Z] <no-tag> a\nb\n");
}

// Everything below changes the process logger or the standard streams, so it runs in
// a forked child that writes into a file the parent then reads.

TEST(LogOutputTest, SetOutputCapturesPrintsLogsAndChildren) {
  ScratchDir dir;
  const std::string out = dir / "orvel-edge.log";
  // The exit codes 3 and 4 tell a failed open and a failed command apart when the status is
  // printed below.
  int status = RunInChild([&] {
    InitLogger();
    std::FILE* f = std::fopen(out.c_str(), "a");
    if (f == nullptr) std::exit(3);
    // Has to follow InitLogger, since without a logger the call is ignored.
    SetOutput(f);
    // Not flushed here on purpose of order: SetOutput makes stdout unbuffered, so the text reaches
    // the file before the log line that follows.
    std::printf("printed directly\n");
    Logger("sysman").Info("a log line");
    std::fprintf(stderr, "to stderr\n");
    Write(Level::kError, "", "untagged");
    // The command inherits descriptors 1 and 2, which by now name the log file, so its output
    // lands between the log lines.
    if (std::system("echo from a child process") != 0) std::exit(4);
    Logger("sysman").Warn("last {}", 1);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = ReadFile(out);
  EXPECT_EQ(StripStamps(text),
            "printed directly\n"
            "INFO[T] <sysman> a log line\n"
            "to stderr\n"
            "ERROR[T] <no-tag> untagged\n"
            "from a child process\n"
            "WARNING[T] <sysman> last 1\n");
}

// Each level needs a fresh child, because the process logger takes LOG_LEVEL only when it is
// created.
TEST(LogOutputTest, LevelReadOnceAndDebugOnlyWithDebug) {
  for (const char* level : {"debug", "info", "Warning", "error", "trace"}) {
    ScratchDir dir;
    const std::string out = dir / "log";
    int status = RunInChild([&] {
      ::setenv("LOG_LEVEL", level, 1);
      InitLogger();
      ::setenv("LOG_LEVEL", "debug", 1);  // too late: read once
      // A second call must neither replace the logger nor read the changed variable.
      InitLogger();
      std::FILE* f = std::fopen(out.c_str(), "w");
      SetOutput(f);
      Logger l("t");
      l.Debug("d");
      l.Info("i");
      l.Warn("w");
      l.Error("e");
    });
    ASSERT_EQ(status, 0);
    std::string text = ReadFile(out);
    std::string levels;
    // Collects the first letter of each line, so "debug" gives "DIWE". It relies on every line
    // ending in a newline: after the last one, pos equals the size and the loop ends.
    for (std::size_t pos = 0; pos < text.size(); pos = text.find('\n', pos) + 1) levels += text[pos];
    // "trace" is not a name LOG_LEVEL accepts, so it shares the last case with "info".
    const std::string want = std::string(level) == "debug"     ? "DIWE"
                             : std::string(level) == "Warning" ? "WE"
                             : std::string(level) == "error"   ? "E"
                                                               : "IWE";
    EXPECT_EQ(levels, want) << level << "\n" << text;
  }
}

TEST(LogOutputTest, SetOutputBeforeInitDoesNothing) {
  ScratchDir dir;
  const std::string out = dir / "log";
  int status = RunInChild([&] {
    std::FILE* f = std::fopen(out.c_str(), "w");
    SetOutput(f);  // no logger yet: ignored
    // Had SetOutput taken effect, this text would be in the file too and the comparison below
    // would fail.
    std::printf("still on the old stdout\n");
    std::fflush(stdout);
    std::fprintf(f, "file\n");
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ReadFile(out), "file\n");
}

TEST(LogOutputTest, FatalWritesAndExitsWithOne) {
  ScratchDir dir;
  const std::string out = dir / "log";
  int status = RunInChild([&] {
    InitLogger();
    SetOutput(std::fopen(out.c_str(), "w"));
    // Ends the child inside Write, after the line is written and the channel flushed, so status 1
    // comes from the logger.
    Logger("bootstrap").Fatal("cannot go on: {}", "reason");
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(StripStamps(ReadFile(out)), "FATAL[T] <bootstrap> cannot go on: reason\n");

  status = RunInChild([&] {
    // Ignored, as this child has no logger yet. The fatal line therefore goes to standard error,
    // and only the exit status is checked.
    SetOutput(std::fopen(out.c_str(), "w"));
    Write(Level::kFatal, "x", "direct");  // creates the logger and ends the process
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(LogOutputTest, ConcurrentLinesDoNotInterleave) {
  ScratchDir dir;
  const std::string out = dir / "log";
  constexpr int kThreads = 8, kLines = 300;
  int status = RunInChild([&] {
    std::vector<std::thread> threads;
    // Eight threads race to create the logger, and call_once lets one of them do it.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([] { InitLogger(); });
    for (auto& th : threads) th.join();
    threads.clear();
    // Runs while no other thread exists, as SetOutput requires; the writers start afterwards.
    SetOutput(std::fopen(out.c_str(), "w"));
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        Logger l("thread-" + std::to_string(t));
        for (int i = 0; i < kLines; ++i) {
          // Direct prints share the file with the log lines. Every third i prints, so 300 rounds
          // give 100 prints per thread.
          if (i % 3 == 0) std::printf("print %d %d\n", t, i);
          l.Info("line {} {}", i, std::string(200, 'x'));
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  ASSERT_EQ(status, 0);
  std::istringstream in(ReadFile(out));
  // Every line whole: "INFO[T] <thread-N> line I xxx...x" or "print N I".
  std::map<std::string, int> seen;
  int logs = 0, prints = 0;
  for (std::string line; std::getline(in, line);) {
    // With the stamp replaced, the level and time form the single word "INFO[T]", and the line can
    // be split at blanks.
    std::istringstream words(StripStamps(line));
    std::string a, b, c, d, e;
    words >> a >> b >> c;
    // The failed read of a fourth word proves that the line ends there. For a log line the first
    // comparison already fails, so d is still unread when the next branch wants it.
    if (a == "print" && !b.empty() && !c.empty() && !(words >> d)) {
      ++prints;
    } else if (a == "INFO[T]" && b.starts_with("<thread-") && c == "line" && (words >> d >> e) &&
               e == std::string(200, 'x') && !(words >> a)) {
      ++logs;
      ++seen[b + d];
    } else {
      ADD_FAILURE() << "torn line: " << line;
    }
  }
  // 2400 distinct keys mean that no line was lost, and the equal count of log lines means that
  // none came twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(logs, kThreads * kLines);
  EXPECT_EQ(prints, kThreads * kLines / 3);
}

}  // namespace
}  // namespace orvel::edge::edgef
