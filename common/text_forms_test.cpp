#include "common/text_forms.h"

#include <csignal>

#include <gtest/gtest.h>

namespace orvel {
namespace {

using namespace std::chrono_literals;

TEST(GoTextTest, ProcessEnds) {
  EXPECT_EQ(ExitStatusText(3), "exit status 3");
  EXPECT_EQ(SignalText(SIGKILL), "signal: killed");
  EXPECT_EQ(SignalText(SIGTERM), "signal: terminated");
  EXPECT_EQ(SignalText(SIGINT), "signal: interrupt");
  EXPECT_EQ(SignalText(40), "signal: signal 40");
}

TEST(GoTextTest, Lists) {
  EXPECT_EQ(ListText(std::vector<std::string>{"ov-ver", "-A", "-J"}), "[ov-ver -A -J]");
  EXPECT_EQ(ListText(std::vector<std::string>{}), "[]");
  EXPECT_EQ(ListText(std::vector<int>{1, 2}), "[1 2]");
}

TEST(GoTextTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},       {1500ns, "1.5\u00b5s"}, {300ms, "300ms"},
      {1500ms, "1.5s"},      {10min, "10m0s"},   {1h, "1h0m0s"},         {90s, "1m30s"},
      {-2s, "-2s"},          {2h + 3min + 4s + 5ms, "2h3m4.005s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
}

TEST(GoTextTest, Atoi) {
  EXPECT_EQ(Atoi("504").value(), 504);
  EXPECT_EQ(Atoi("+7").value(), 7);
  EXPECT_EQ(Atoi("-9223372036854775808").value(), INT64_MIN);
  for (std::string_view bad : {"", " 5", "5 ", "-", "0x10", "1e3"}) {
    EXPECT_EQ(Atoi(bad).error().message(), "strconv.Atoi: parsing " + Quote(bad) + ": invalid syntax") << bad;
  }
  EXPECT_EQ(Atoi("9223372036854775808").error().message(),
            R"(strconv.Atoi: parsing "9223372036854775808": value out of range)");
}

TEST(GoTextTest, Quote) {
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

}  // namespace
}  // namespace orvel
