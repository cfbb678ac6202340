// Points in time as the daemon's SQLite files store them: an instant together with the
// UTC offset of the zone it was taken in, written as text in the form the stores have
// always used, "2024-05-07 14:03:09.1234+02:00" (up to nine fraction digits, trailing
// zeros and a bare point dropped, the offset as sign, hours, colon, minutes). The same
// value is shown to clients in RFC 3339 ("2024-05-07T14:03:09.1234+02:00", "Z" for UTC).
//
//   Time t = Now();                          // the local zone's offset
//   st.Bind(1, TimeText(t));
//   std::optional<Time> back = ParseTime(st.ColumnText(0));   // == t
//
// Plain values and pure functions (Now reads the clock and the local zone); safe from
// any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::edge::sqlite {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Time {
  SysNanos instant{};
  std::chrono::seconds offset{0};  // of the zone the time is shown in; east is positive
  bool operator==(const Time&) const = default;
};

// The current time in the process's local zone (TZ, else /etc/localtime).
Time Now();
// `t` at UTC.
Time Utc(SysNanos t);

// "2024-05-07 14:03:09.1234+02:00".
std::string TimeText(const Time& t);
// "2024-05-07T14:03:09.1234+02:00", "2024-05-07T12:03:09Z".
std::string Rfc3339Nano(const Time& t);

// Reads a stored time: the stored form, "T" in place of the blank, no fraction, no
// seconds, a date alone, no offset (UTC) or "Z". nullopt for anything else, and for
// times outside the years 1678 to 2261 (the range of SysNanos).
std::optional<Time> ParseTime(std::string_view text);

}  // namespace orvel::edge::sqlite
