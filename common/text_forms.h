// Text forms that peers and tests compare byte for byte: lists as "[a b]", process
// ends as "exit status 3" or "signal: killed", durations as "10m0s", and the two
// context errors. Every message of the project renders these through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/error.h"

namespace orvel {

// The errors of an ended context; compare with Is().
inline const Error ErrContextCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

// "[a b c]": a list in its default text form.
template <class Range>
std::string ListText(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// "exit status 3".
std::string ExitStatusText(int code);
// "signal: killed", "signal: terminated", ... ; "signal: signal 40" for unnamed ones.
std::string SignalText(int signo);
// "10m0s", "1.5s", "300ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);
// The text of an errno value as system errors are quoted in messages: the C library's
// description with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int err);
// A double-quoted text ("%q"): quote and backslash escaped, \n \r \t \a \b \f \v by name,
// other control bytes as \xNN; every other byte as it is.
std::string Quote(std::string_view s);

// A decimal integer with an optional sign within 64 bits; its errors read
// `strconv.Atoi: parsing "x": invalid syntax` and `... value out of range`.
[[nodiscard]] Result<int64_t> Atoi(std::string_view s);

// "2024-03-05T09:07:00Z", "2024-03-05T10:07:00+01:00": the RFC 3339 form with whole
// seconds of the instant `t` seen at the UTC offset `offset` ("Z" for a zero offset).
std::string TimeRFC3339(std::chrono::sys_seconds t, std::chrono::seconds offset = std::chrono::seconds(0));
// The same in the process's local time zone (TZ, else the system's /etc/localtime).
std::string TimeRFC3339Local(std::chrono::sys_seconds t);

// A time read from its RFC 3339 text.
struct Rfc3339Time {
  std::chrono::sys_seconds seconds{};        // the instant's whole seconds
  std::chrono::nanoseconds fraction{0};      // below the second; digits past the ninth dropped
  std::chrono::seconds offset{0};            // the UTC offset it was written with; east positive
};

// Where a text stops being RFC 3339, in the terms of the layout
// "2006-01-02T15:04:05Z07:00", so that each caller can word it its own way.
struct Rfc3339Fault {
  enum class Kind {
    kLayout,  // `element` ("2006", "-", "01", "02", "T", "15", ":", "04", "05", "Z07:00") expected at `rest`
    kRange,   // the field `element` ("month", "day", "hour", "minute", "second") out of range
    kExtra,   // `rest` follows a whole time
  };
  Kind kind = Kind::kLayout;
  std::string_view element{};
  std::string_view rest{};  // a view into the text read
};

struct Rfc3339Rules {
  // "," may stand for the "." before a fraction.
  bool comma_fraction = false;
  // Also the form the daemon's stores keep: a blank in place of the "T", the time, its
  // seconds and the offset each optional (no offset: UTC), and a "Z" after any of them.
  // A fault then tells only that the text is not a time (kLayout at the text's start).
  bool stored_form = false;
};

// Reads "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)", with a fraction of any
// number of digits. The fields are checked in the order month, day, hour, minute,
// second, once they are all read and before the fraction and the offset.
[[nodiscard]] std::expected<Rfc3339Time, Rfc3339Fault> ParseRFC3339(std::string_view text,
                                                                   const Rfc3339Rules& rules = {});

}  // namespace orvel
