/*
 * Turns an instant with its offset into text and back. Both writers share one split into date,
 * clock and fraction, and differ in the separator and in how they write a zero offset; reading
 * leaves the grammar to ParseRFC3339 and adds a range check.
 */
#include "orvel-edge/internal/sqlite/time.h"

#include <time.h>

#include <cstdint>

#include <fmt/format.h>

#include "common/text_forms.h"

namespace orvel::edge::sqlite {
namespace {

using namespace std::chrono;

// Date, clock and fraction (".5", or empty) of `t` seen at its offset.
struct Civil {
  std::string date, clock, fraction;
};

Civil CivilOf(const Time& t) {
  // Adding the offset first makes the calendar arithmetic yield local fields. Floor rounds down
  // before 1970 too, so clock and fraction are never negative.
  const SysNanos local = t.instant + t.offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(local - day)};
  Civil c;
  c.date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
  c.clock = fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const int64_t nanos = (local - floor<seconds>(local)).count();
  if (nanos != 0) {
    // 123400000 becomes ".1234"; 1 is padded to "000000001" and keeps its zeros.
    std::string digits = fmt::format("{:09}", nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    c.fraction = "." + digits;
  }
  return c;
}

std::string OffsetText(seconds offset) {
  const int64_t total = offset.count();
  // The sign is written apart, so both fields need the magnitude: -12600 gives 3 and 1800 / 60 =
  // 30, hence "-03:30".
  const int64_t abs = total < 0 ? -total : total;
  return fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
}

}  // namespace

Time Now() {
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  const time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(now));
  struct tm tm {};
  localtime_r(&secs, &tm);
  // This is the offset in force at that instant, summer time included.
  return Time{now, seconds(tm.tm_gmtoff)};
}

Time Utc(SysNanos t) { return Time{t, seconds(0)}; }

std::string TimeText(const Time& t) {
  const Civil c = CivilOf(t);
  return fmt::format("{} {}{}{}", c.date, c.clock, c.fraction, OffsetText(t.offset));
}

std::string Rfc3339Nano(const Time& t) {
  const Civil c = CivilOf(t);
  return fmt::format("{}T{}{}{}", c.date, c.clock, c.fraction, t.offset.count() == 0 ? "Z" : OffsetText(t.offset));
}

std::optional<Time> ParseTime(std::string_view text) {
  auto t = ParseRFC3339(text, {.stored_form = true});
  if (!t) return std::nullopt;
  // The years that SysNanos spans, as written.
  const int written = static_cast<int>(year_month_day{floor<days>(t->seconds + t->offset)}.year());
  // Checked before the conversion, as nanoseconds for a year such as 9999 would overflow 64 bits.
  // 1677 and 2262 fit only in part, so both are refused whole.
  if (written < 1678 || written > 2261) return std::nullopt;
  return Time{SysNanos(t->seconds) + t->fraction, t->offset};
}

}  // namespace orvel::edge::sqlite
