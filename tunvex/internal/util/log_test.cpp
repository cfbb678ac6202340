/*
 * Checks the log's line layout byte for byte and the level filter of the loggers built on it. The
 * layout cases call LogFormat::Format with a fixed time, which needs TZ set and tzset called
 * before the time is built. The logger case goes through LogNew with a collecting sink instead;
 * its entries carry the current time, so a debug line is compared only at its two ends.
 */
#include "tunvex/internal/util/log.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::tunvex::util {
namespace {

using std::chrono::system_clock;

// 2026-12-03 07:04:05.123 local time (TZ is pinned by the test).
system_clock::time_point Dec3() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 3;
  tm.tm_hour = 7;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // A negative value makes mktime work out from the zone whether daylight saving applies.
  tm.tm_isdst = -1;
  // A time_t has whole seconds only, so the milliseconds are added afterwards.
  return system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(123);
}

TEST(LogFormatTest, LinesInEveryForm) {
  testutil::ScopedEnv tz("TZ", "UTC");
  // localtime_r need not look at TZ again by itself; tzset makes the C library take the new value.
  tzset();
  const std::vector<LogField> origin{{"origin", "mqtt"}};
  const std::vector<LogField> none;
  // A null field list and an empty one give the same line: the " - " separator is left out too, so
  // the message follows the tag or the time directly. Level 42 lies outside the enumeration and
  // prints as UNKNOWN.
  struct Case {
    Level level;
    bool debug;
    const std::vector<LogField>* fields;
    std::string want;
  } cases[] = {
      {Level::kWarning, true, &origin, "[WARN]Dec  3 07:04:05.123 - [origin:mqtt] - mqtt client is not connected\n"},
      {Level::kInfo, true, &origin, "[INFO]Dec  3 07:04:05.123 - [origin:mqtt] - mqtt client is not connected\n"},
      {Level::kDebug, true, &origin, "[DBUG]Dec  3 07:04:05.123 - [origin:mqtt] - mqtt client is not connected\n"},
      {Level::kError, false, &origin, "[ERRO] - [origin:mqtt] - mqtt client is not connected\n"},
      {Level::kPanic, false, &origin, "[PANIC] - [origin:mqtt] - mqtt client is not connected\n"},
      {Level::kFatal, false, nullptr, "[FATAL]mqtt client is not connected\n"},
      {Level::kTrace, true, &none, "[TRACE]Dec  3 07:04:05.123mqtt client is not connected\n"},
      {static_cast<Level>(42), false, nullptr, "[UNKNOWN]mqtt client is not connected\n"},
  };
  for (const Case& c : cases) {
    LogFormat f{.TimestampFormat = "", .Debug = c.debug};
    EXPECT_EQ(f.Format({.level = c.level, .time = Dec3(), .message = "mqtt client is not connected", .fields = c.fields}),
              c.want);
  }
}

TEST(LogFormatTest, DayOfMonthPadsWithBlankAndTwoFieldsBothShow) {
  testutil::ScopedEnv tz("TZ", "UTC");
  tzset();
  const std::vector<LogField> two{{"origin", "proxy"}, {"client", "tok"}};
  LogFormat f{.TimestampFormat = "", .Debug = true};
  // 24 * 10 hours after Dec 3 is Dec 13 at the same time of day. Two digits fill the day's width
  // of two, where a 3 gets a leading blank.
  const std::string line = f.Format(
      {.level = Level::kInfo, .time = Dec3() + std::chrono::hours(24 * 10), .message = "created", .fields = &two});
  EXPECT_EQ(line, "[INFO]Dec 13 07:04:05.123 - [origin:proxy] - [client:tok] - created\n");
}

TEST(LoggerTest, DebugFlagChoosesLevelsAndFieldsAccumulate) {
  std::vector<std::string> lines;
  auto sink = [&](std::string_view l) { lines.emplace_back(l); };
  Logger quiet = LogNew(false, sink).WithField("origin", "main");
  // Without debug the logger passes info and above, so this entry never reaches the sink and the
  // next one is lines[0].
  quiet.Debugf("hidden {}", 1);
  quiet.Infof("shown {}", 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[INFO] - [origin:main] - shown 2\n");

  lines.clear();
  Logger loud = LogNew(true, sink).WithField("session", "tok/1");
  loud.Debugf("chunk {}", 32768);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[DBUG]")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" - [session:tok/1] - chunk 32768\n")) << lines[0];
}

}  // namespace
}  // namespace orvel::tunvex::util
