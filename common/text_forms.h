// Text forms that peers and tests compare byte for byte: lists as "[a b]", process
// ends as "exit status 3" or "signal: killed", durations as "10m0s", and the two
// context errors. Every message of the project renders these through here.
#pragma once

#include <chrono>
#include <cstdint>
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

}  // namespace orvel
