#include "orvel-edge/internal/sqlite/time.h"

#include <time.h>

#include <cctype>
#include <cstdint>

#include <fmt/format.h>

namespace orvel::edge::sqlite {
namespace {

using namespace std::chrono;

// Date, clock and fraction (".5", or empty) of `t` seen at its offset.
struct Civil {
  std::string date, clock, fraction;
};

Civil CivilOf(const Time& t) {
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
    std::string digits = fmt::format("{:09}", nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    c.fraction = "." + digits;
  }
  return c;
}

std::string OffsetText(seconds offset) {
  const int64_t total = offset.count();
  const int64_t abs = total < 0 ? -total : total;
  return fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
}

struct Scanner {
  std::string_view s;
  size_t i = 0;
  bool Done() const { return i >= s.size(); }
  char Peek() const { return Done() ? '\0' : s[i]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i;
    return true;
  }
  bool Digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (Done() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i++] - '0');
    }
    return true;
  }
};

}  // namespace

Time Now() {
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  const time_t secs = system_clock::to_time_t(time_point_cast<system_clock::duration>(now));
  struct tm tm {};
  localtime_r(&secs, &tm);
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
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Scanner sc{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!sc.Digits(4, y) || !sc.Eat('-') || !sc.Digits(2, mo) || !sc.Eat('-') || !sc.Digits(2, d)) return std::nullopt;
  int64_t nanos = 0;
  seconds offset{0};
  if (!sc.Done()) {
    if (!sc.Eat(' ') && !sc.Eat('T')) return std::nullopt;
    if (!sc.Digits(2, h) || !sc.Eat(':') || !sc.Digits(2, mi)) return std::nullopt;
    if (sc.Eat(':')) {
      if (!sc.Digits(2, se)) return std::nullopt;
      if (sc.Eat('.')) {
        int count = 0;
        for (; !sc.Done() && std::isdigit(static_cast<unsigned char>(sc.Peek())); ++sc.i) {
          if (count == 9) continue;  // finer than a nanosecond: dropped
          nanos = nanos * 10 + (sc.Peek() - '0');
          ++count;
        }
        if (count == 0) return std::nullopt;
        for (; count < 9; ++count) nanos *= 10;
      }
    }
    if (sc.Peek() == '+' || sc.Peek() == '-') {
      const int sign = sc.Peek() == '-' ? -1 : 1;
      ++sc.i;
      int oh = 0, om = 0;
      if (!sc.Digits(2, oh) || !sc.Eat(':') || !sc.Digits(2, om) || om > 59) return std::nullopt;
      offset = seconds(sign * (oh * 3600 + om * 60));
    }
  }
  if (!sc.Done() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || y < 1678 || y > 2261) return std::nullopt;
  const sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se);
  return Time{SysNanos(local - offset) + nanoseconds(nanos), offset};
}

}  // namespace orvel::edge::sqlite
