#include "common/text_forms.h"

#include <array>
#include <charconv>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <ctime>

namespace orvel {

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string s = desc ? desc : fmt::format("errno {}", err);
  // Lower-case a leading capital, but keep acronyms ("RFS specific error").
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) && !std::isupper(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string ExitStatusText(int code) { return fmt::format("exit status {}", code); }

std::string SignalText(int signo) {
  static constexpr std::array<std::string_view, 32> kNames = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (signo > 0 && signo < static_cast<int>(kNames.size())) {
    return fmt::format("signal: {}", kNames[signo]);
  }
  return fmt::format("signal: signal {}", signo);
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped, into the text's front.
std::string FracText(uint64_t v, int prec) {
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    printed = printed || digit != 0;
    if (printed) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string whole = std::to_string(v);
  return printed ? whole + "." + frac : whole;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work unsigned so that the most negative value does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FracText(u, 3) + "\u00b5s";
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    std::string s = FracText(u % 1'000'000'000ULL, 9);
    // FracText rendered "0.xxx" for the sub-second part; keep only its fraction.
    std::string frac = s == "0" ? "" : s.substr(1);
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<int64_t> Atoi(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("strconv.Atoi: parsing {}: {}", Quote(s), why));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("invalid syntax");
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || magnitude > limit) return fail("value out of range");
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace orvel

namespace orvel {

std::string TimeRFC3339(std::chrono::sys_seconds t, std::chrono::seconds offset) {
  using namespace std::chrono;
  const sys_seconds local = t + offset;
  const sys_days day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(local - day);
  std::string zone = "Z";
  if (offset != seconds(0)) {
    const long total = static_cast<long>(offset.count());
    const long abs_min = (total < 0 ? -total : total) / 60;
    zone = fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), zone);
}

std::string TimeRFC3339Local(std::chrono::sys_seconds t) {
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return TimeRFC3339(t, std::chrono::seconds(tm.tm_gmtoff));
}

}  // namespace orvel
