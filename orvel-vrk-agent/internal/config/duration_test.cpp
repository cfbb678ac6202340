/*
 * Checks ParseDuration with tables of accepted and refused texts, then feeds it the output of
 * DurationText to show that the two agree. The error table compares whole messages, so a change of
 * wording in the parser has to be made here as well.
 */
#include "orvel-vrk-agent/internal/config/duration.h"

#include <gtest/gtest.h>

#include "common/text_forms.h"

namespace orvel::agent::config {
namespace {

using namespace std::chrono_literals;

// Covers both spellings of the micro sign, a number with no digits on one side of the dot, and the
// two ends of the int64_t range.
TEST(ParseDuration, Forms) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},           {"+0", 0ns},          {"10s", 10s},         {"5m", 5min},
      {"1h30m", 90min},     {"1.5h", 90min},      {"-2m", -2min},       {"300ms", 300ms},
      {"1us", 1us},         {"1\u00b5s", 1us},    {"1\u03bcs", 1us},    {"7ns", 7ns},
      {".5s", 500ms},       {"1.s", 1s},          {"2h45m0.5s", 2h + 45min + 500ms},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    // The assertion has to come before the dereference below, and it ends the test at the first
    // text refused.
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

// "9223372036854775808ns" is 2^63, one too many without a minus; "3000000h" overflows only when
// multiplied by its unit, and the row of twenty nines already while its digits are read.
TEST(ParseDuration, Errors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

// Only the value must survive the round trip, not the spelling.
TEST(ParseDuration, ReadsItsOwnWrittenForm) {
  for (std::chrono::nanoseconds d : {std::chrono::nanoseconds(10min), std::chrono::nanoseconds(90min),
                                     std::chrono::nanoseconds(24h), std::chrono::nanoseconds(10s)}) {
    auto back = ParseDuration(DurationText(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace orvel::agent::config
