/*
 * Checks the text forms against literal expected strings, and the RFC 3339 reader against a table
 * of texts. Each table row in the time test holds either the parts of the expected time or the
 * exact fault, and one loop runs them all through ParseRFC3339 with that row's rules. Durations
 * use a smaller table of the same kind.
 */
#include "common/text_forms.h"

#include <csignal>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orvel {
namespace {

using namespace std::chrono_literals;

TEST(GoTextTest, ProcessEnds) {
  EXPECT_EQ(ExitStatusText(3), "exit status 3");
  EXPECT_EQ(SignalText(SIGKILL), "signal: killed");
  EXPECT_EQ(SignalText(SIGTERM), "signal: terminated");
  EXPECT_EQ(SignalText(SIGINT), "signal: interrupt");
  // Lies past the 32 entries of the name table, so it takes the numbered fallback.
  EXPECT_EQ(SignalText(40), "signal: signal 40");
}

TEST(GoTextTest, Lists) {
  EXPECT_EQ(ListText(std::vector<std::string>{"ov-ver", "-A", "-J"}), "[ov-ver -A -J]");
  // An empty list still gets its brackets.
  EXPECT_EQ(ListText(std::vector<std::string>{}), "[]");
  EXPECT_EQ(ListText(std::vector<int>{1, 2}), "[1 2]");
}

// The rows cover zero, each unit below a second, a negative value, and zero parts that must stay,
// as in "10m0s".
TEST(GoTextTest, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},       {1500ns, "1.5\u00b5s"}, {300ms, "300ms"},
      {1500ms, "1.5s"},      {10min, "10m0s"},   {1h, "1h0m0s"},         {90s, "1m30s"},
      {-2s, "-2s"},          {2h + 3min + 4s + 5ms, "2h3m4.005s"},
  };
  // The nanosecond count is printed on failure to tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want) << c.d.count();
}

TEST(GoTextTest, Atoi) {
  EXPECT_EQ(Atoi("504").value(), 504);
  EXPECT_EQ(Atoi("+7").value(), 7);
  // The lowest 64-bit value has a magnitude one above the highest positive one, so it exercises
  // the separate negative limit.
  EXPECT_EQ(Atoi("-9223372036854775808").value(), INT64_MIN);
  // The empty text and the lone sign leave no digits; the others contain a character that is not a
  // digit. Blanks are not trimmed, and neither hex nor exponents are read.
  for (std::string_view bad : {"", " 5", "5 ", "-", "0x10", "1e3"}) {
    EXPECT_EQ(Atoi(bad).error().message(), "strconv.Atoi: parsing " + Quote(bad) + ": invalid syntax") << bad;
  }
  // This is 2^63, one more than the largest positive value: valid syntax, but out of range.
  EXPECT_EQ(Atoi("9223372036854775808").error().message(),
            R"(strconv.Atoi: parsing "9223372036854775808": value out of range)");
}

TEST(GoTextTest, Quote) {
  // The input holds a quote, a backslash, a newline and the byte 1. Both literals are escaped once
  // more for C++, so the expected text really contains a backslash followed by "n", and "\x01" as
  // four characters.
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(Rfc3339Test, ReadsTimesAndSaysWhereOthersStop) {
  using namespace std::chrono;
  using Kind = Rfc3339Fault::Kind;
  // 09:07 UTC, shared by most rows. The same instant is written as 10:07 at +01:00 and as 04:37 at
  // -04:30, so a wrong sign in the offset arithmetic would show.
  const sys_seconds base = sys_days(2024y / March / 5) + 9h + 7min;
  struct Case {
    const char* text;
    Rfc3339Rules rules;
    std::optional<Rfc3339Time> time;  // nullopt: a fault
    // The last three fields matter only for rows without a time. For the stored form they are
    // always kLayout, an empty element and the whole text.
    Kind kind = Kind::kLayout;
    const char* element = "";
    const char* rest = "";
  } cases[] = {
      {"2024-03-05T09:07:00Z", {}, Rfc3339Time{base, 0ns, 0s}},
      {"2024-03-05T10:07:00+01:00", {}, Rfc3339Time{base, 0ns, 1h}},
      {"2024-03-05T04:37:00-04:30", {}, Rfc3339Time{base, 0ns, -(4h + 30min)}},
      {"2024-03-05T09:07:00.5Z", {}, Rfc3339Time{base, 500ms, 0s}},
      {"2024-03-05T09:07:00.1234567891234Z", {}, Rfc3339Time{base, 123456789ns, 0s}},
      {"2024-02-29T23:59:59Z", {}, Rfc3339Time{sys_days(2024y / February / 29) + 23h + 59min + 59s, 0ns, 0s}},
      {"2024-03-05T09:07:00,5Z", {.comma_fraction = true}, Rfc3339Time{base, 500ms, 0s}},
      {"2024-03-05T09:07:00,5Z", {}, std::nullopt, Kind::kLayout, "Z07:00", ",5Z"},
      {"2024-03-05T09:07:00.Z", {}, std::nullopt, Kind::kLayout, "Z07:00", ".Z"},
      {"", {}, std::nullopt, Kind::kLayout, "2006", ""},
      {"24-03-05T09:07:00Z", {}, std::nullopt, Kind::kLayout, "2006", "24-03-05T09:07:00Z"},
      {"2024/03/05T09:07:00Z", {}, std::nullopt, Kind::kLayout, "-", "/03/05T09:07:00Z"},
      {"2024-03-05 09:07:00Z", {}, std::nullopt, Kind::kLayout, "T", " 09:07:00Z"},
      {"2024-03-05T09:07Z", {}, std::nullopt, Kind::kLayout, ":", "Z"},
      {"2024-03-05T09:07:00", {}, std::nullopt, Kind::kLayout, "Z07:00", ""},
      {"2024-03-05T09:07:00+1:00", {}, std::nullopt, Kind::kLayout, "Z07:00", "+1:00"},
      {"2024-03-05T09:07:00+24:00", {}, std::nullopt, Kind::kLayout, "Z07:00", "+24:00"},
      {"2024-13-05T09:07:00Z", {}, std::nullopt, Kind::kRange, "month"},
      {"2023-02-29T09:07:00Z", {}, std::nullopt, Kind::kRange, "day"},
      {"2024-03-05T24:07:00Z", {}, std::nullopt, Kind::kRange, "hour"},
      {"2024-03-05T09:60:00Z", {}, std::nullopt, Kind::kRange, "minute"},
      {"2024-03-05T09:07:60Z", {}, std::nullopt, Kind::kRange, "second"},
      // Fields are checked before what follows them.
      {"2024-13-05T09:07:00junk", {}, std::nullopt, Kind::kRange, "month"},
      {"2024-03-05T09:07:00Zjunk", {}, std::nullopt, Kind::kExtra, "", "junk"},
      // The stores' own form besides RFC 3339.
      {"2024-03-05 10:07:00.5+01:00", {.stored_form = true}, Rfc3339Time{base, 500ms, 1h}},
      {"2024-03-05T09:07:00Z", {.stored_form = true}, Rfc3339Time{base, 0ns, 0s}},
      {"2024-03-05 09:07", {.stored_form = true}, Rfc3339Time{base, 0ns, 0s}},
      {"2024-03-05", {.stored_form = true}, Rfc3339Time{sys_days(2024y / March / 5), 0ns, 0s}},
      {"2024-03-05 09:07:00.", {.stored_form = true}, std::nullopt, Kind::kLayout, "", "2024-03-05 09:07:00."},
      {"2024-03-05 24:00", {.stored_form = true}, std::nullopt, Kind::kLayout, "", "2024-03-05 24:00"},
      {"2024-03-05 09:07 junk", {.stored_form = true}, std::nullopt, Kind::kLayout, "", "2024-03-05 09:07 junk"},
  };
  // Rules differ from row to row, so one text can be a time under one set and a fault under
  // another, as with the comma fraction.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text, c.rules);
    if (c.time) {
      // An ASSERT, because the lines below dereference the result. It ends the whole test, so
      // later rows don't run after such a failure.
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->seconds, c.time->seconds);
      EXPECT_EQ(t->fraction, c.time->fraction);
      EXPECT_EQ(t->offset, c.time->offset);
      continue;
    }
    // error() may be read only when no value is held, hence an ASSERT here as well.
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind, c.kind);
    EXPECT_EQ(t.error().element, c.element);
    // `rest` is a view into the row's own text, which is a literal and so still alive here; the
    // comparison is by content.
    EXPECT_EQ(t.error().rest, c.rest);
  }
}

}  // namespace
}  // namespace orvel
