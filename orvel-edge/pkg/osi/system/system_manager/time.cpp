/*
 * Parses the tool's fixed UTC time form by hand and returns the same instant as RFC 3339 text in
 * the local zone. GetRFC3339Time walks kChunks from left to right, each element taking its
 * characters from the front of the remaining text, and stops at the first mismatch or value out of
 * range. Only then are leftover text and the day's fit to its month checked.
 */
#include "orvel-edge/pkg/osi/system/system_manager/time.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "common/text_forms.h"

namespace orvel::edge::osi::system_manager {
namespace {

// An index past the end counts as no digit, so callers need not check the length first.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Reads one or two digits (exactly two when `fixed`) from the front of `s`.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigit(s, 0)) return false;
  // One digit is enough only when not `fixed`: "9:07:00" gives 9 and leaves ":07:00". On failure
  // `s` is left as it was.
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// For a literal, `layout` is the text to match; for the other kinds it only names the element in
// an error.
struct Chunk {
  std::string_view layout;  // the layout element, or the literal text before it
  enum Kind { kLiteral, kYear, kMonth, kDay, kHour, kMinute, kSecond } kind;
};

// Joined together, the layouts must spell kTimeLayout: parsing follows this table, but the
// messages quote kTimeLayout.
constexpr std::array<Chunk, 11> kChunks = {{
    {"2006", Chunk::kYear},  {".", Chunk::kLiteral}, {"01", Chunk::kMonth},  {".", Chunk::kLiteral},
    {"02", Chunk::kDay},     {"-", Chunk::kLiteral}, {"15", Chunk::kHour},   {":", Chunk::kLiteral},
    {"04", Chunk::kMinute},  {":", Chunk::kLiteral}, {"05", Chunk::kSecond},
}};

Error CannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return Errorf("parsing time {} as {}: cannot parse {} as {}", Quote(value), Quote(kTimeLayout), Quote(rest),
                Quote(elem));
}

// `message` follows the quoted value directly, so it brings its own leading ": ".
Error ParseMessage(std::string_view value, std::string_view message) {
  return Errorf("parsing time {}{}", Quote(value), message);
}

}  // namespace

Result<std::string> GetRFC3339Time(std::string_view value) {
  using namespace std::chrono;
  std::string_view rest = value;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string_view range_error;
  for (const Chunk& c : kChunks) {
    const std::string_view before = rest;
    bool ok = true;
    switch (c.kind) {
      case Chunk::kLiteral:
        ok = rest.starts_with(c.layout);
        if (ok) rest.remove_prefix(c.layout.size());
        break;
      case Chunk::kYear:
        ok = rest.size() >= 4 && IsDigit(rest, 0) && IsDigit(rest, 1) && IsDigit(rest, 2) && IsDigit(rest, 3);
        if (ok) {
          year = (rest[0] - '0') * 1000 + (rest[1] - '0') * 100 + (rest[2] - '0') * 10 + (rest[3] - '0');
          rest.remove_prefix(4);
        }
        break;
      case Chunk::kMonth:
        ok = GetNum(rest, true, month);
        if (ok && (month < 1 || month > 12)) range_error = "month";
        break;
      case Chunk::kDay:
        ok = GetNum(rest, true, day);
        // Only the general limit of 31; whether the month has that day is checked once the date is
        // complete.
        if (ok && (day < 1 || day > 31)) range_error = "day";
        break;
      case Chunk::kHour:
        ok = GetNum(rest, false, hour);
        if (ok && hour >= 24) range_error = "hour";
        break;
      case Chunk::kMinute:
        ok = GetNum(rest, true, minute);
        if (ok && minute >= 60) range_error = "minute";
        break;
      case Chunk::kSecond:
        ok = GetNum(rest, true, second);
        // A leap second written as 60 is refused as well.
        if (ok && second >= 60) range_error = "second";
        break;
    }
    // A range error is set only after the digits were read, so "2024.13.05-09:07:00" reports the
    // month as out of range and not as unparsable.
    if (!range_error.empty()) return Fail(ParseMessage(value, fmt::format(": {} out of range", range_error)));
    if (!ok) return Fail(CannotParse(value, before, c.layout));
  }
  if (!rest.empty()) return Fail(ParseMessage(value, fmt::format(": extra text: {}", Quote(rest))));

  // The chrono types are qualified because the local variables year, month and day hide their
  // names.
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Catches days such as 2023.02.29, which passed the limit of 31; 2024.02.29 is accepted.
  if (!ymd.ok()) return Fail(ParseMessage(value, ": day out of range"));
  // sys_days counts in UTC, so the local zone plays no part until the last step.
  const sys_seconds t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
  return TimeRFC3339Local(t);
}

}  // namespace orvel::edge::osi::system_manager
