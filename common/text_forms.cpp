/*
 * Renders errno values, process ends, durations, quoted strings and times as text, and reads
 * integers and RFC 3339 times back. Time parsing runs through TimeScanner, which shortens a view
 * of the caller's text as each part is accepted, so a fault can point at the unread remainder
 * without copying it. That view is valid only as long as the text itself. ParseRFC3339 hands the
 * stored form to ParseStoredTime and reads the strict form itself; both finish in Instant, which
 * expects fields that are already checked.
 */
#include "common/text_forms.h"

#include <array>
#include <charconv>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <optional>

namespace orvel {

std::string ErrnoText(int err) {
  // The C library gives null for a number it doesn't know; the fallback text then carries the
  // number.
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
  // The index is the signal number in the Linux order of x86 and Arm, so entry 9 must stay
  // "killed". The empty entry 0 only keeps the others in place.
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
  // Zero, negative numbers and anything from 32 up take the numbered form below, so the table is
  // never indexed outside its named entries.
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
  // Digits come off the low end, so zeros are skipped until the first nonzero digit and kept from
  // then on. With prec 3, 1500 gives "1.5" and 1050 gives "1.05". After prec divisions v holds the
  // whole part.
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
  // Zero would otherwise fall into the smallest unit and read "0ns".
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work unsigned so that the most negative value does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below one second a single unit is chosen by size, with the rest as its fraction: 1500 ns is
  // FracText(1500, 3), "1.5" microseconds.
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
    // For 4.005 s the remainder is 5000000 ns, which renders as "0.005"; dropping the "0" leaves
    // ".005" to follow the whole seconds.
    std::string s = FracText(u % 1'000'000'000ULL, 9);
    // FracText rendered "0.xxx" for the sub-second part; keep only its fraction.
    std::string frac = s == "0" ? "" : s.substr(1);
    out = std::to_string(secs % 60) + frac + "s";
    // The text grows from right to left. Minutes appear once there is a whole one, and hours only
    // inside that branch, so one hour keeps its zero parts: "1h0m0s". Hours are not folded into
    // days; 25 hours read "25h0m0s".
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
  // Errors quote the whole input, sign included, rather than the digits left after the sign is
  // removed.
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("strconv.Atoi: parsing {}: {}", Quote(s), why));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Checking the characters first means that a failure of from_chars below can only be an
  // overflow, so the two error texts stay distinct. A second sign, as in "--5", is refused here
  // too.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("invalid syntax");
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further than the positive: 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || magnitude > limit) return fail("value out of range");
  // The negation is done unsigned, where it wraps by definition. For a magnitude of 2^63 it yields
  // INT64_MIN, which negating a signed value could not reach without overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Bytes are taken as unsigned so that those from 0x80 up, such as the parts of a UTF-8
  // character, don't compare as negative and land in the control-byte branch.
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
  // The instant is shifted by the offset and then split as if it were UTC, which gives the wall
  // clock at that offset: 09:07 UTC at one hour east becomes 10:07.
  const sys_seconds local = t + offset;
  // Floor rather than truncation keeps instants before 1970 on the right day: one second before
  // the epoch is 23:59:59 on 1969-12-31.
  const sys_days day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(local - day);
  std::string zone = "Z";
  if (offset != seconds(0)) {
    const long total = static_cast<long>(offset.count());
    // Hours and minutes are split from the absolute value and the sign is written separately. For
    // -16200 s this is 270 minutes, giving "-04:30".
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
  // The offset is the one in force at `t` itself, so instants on either side of a daylight saving
  // change get different offsets.
  return TimeRFC3339(t, std::chrono::seconds(tm.tm_gmtoff));
}

namespace {

// Reads the parts of an RFC 3339 text front to back.
struct TimeScanner {
  // The part not read yet. The parsers look at it directly to peek ahead and to fill a fault's
  // `rest`.
  std::string_view s;

  // A mismatch leaves `s` untouched, so callers can try another character next or report the
  // position where reading stopped.
  bool Eat(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  // `n` digits, consumed; nullopt (nothing consumed) when there are fewer.
  std::optional<int> Digits(std::size_t n) {
    if (s.size() < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    // Removed only after all `n` characters proved to be digits; an earlier return leaves the text
    // whole.
    s.remove_prefix(n);
    return v;
  }
  // The digits of a fraction, the first nine kept; at least one.
  std::optional<std::chrono::nanoseconds> Fraction() {
    int64_t nanos = 0;
    int count = 0;
    // The count stops at 10 however long the fraction is, so the excess is consumed without
    // overflowing `nanos` and is cut off, not rounded.
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      if (count < 9) {
        nanos = nanos * 10 + (s.front() - '0');
        ++count;
      } else if (count == 9) {
        ++count;  // finer than a nanosecond: dropped
      }
      s.remove_prefix(1);
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" arrives as 5 with count 1 and is multiplied
    // by ten eight times, to 500000000.
    for (; count < 9; ++count) nanos *= 10;
    return std::chrono::nanoseconds(nanos);
  }
  // "+hh:mm" or "-hh:mm", consumed; nullopt (nothing consumed) otherwise.
  std::optional<std::chrono::seconds> Offset(int max_hour) {
    // The length test must come first, as it covers the fixed positions read after it.
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
    // The two numbers are read through scanners of their own, so `s` stays unchanged if either is
    // refused.
    TimeScanner hh{s.substr(1, 2)}, mm{s.substr(4, 2)};
    auto h = hh.Digits(2), m = mm.Digits(2);
    if (!h || !m || *h > max_hour || *m > 59) return std::nullopt;
    const std::chrono::seconds offset = std::chrono::hours(*h) + std::chrono::minutes(*m);
    const bool west = s[0] == '-';
    s.remove_prefix(6);
    return west ? -offset : offset;
  }
};

// Local time minus offset gives the instant: 10:07 at +01:00 is 09:07 UTC. The date must be a
// valid one, which both callers check beforehand.
Rfc3339Time Instant(const std::chrono::year_month_day& ymd, int h, int mi, int se, std::chrono::nanoseconds fraction,
                    std::chrono::seconds offset) {
  using namespace std::chrono;
  const sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se);
  return Rfc3339Time{local - offset, fraction, offset};
}

// The optional parts nest: seconds need a time before them, a fraction needs seconds, and an
// offset needs a time, so an offset right after the date is a fault.
std::expected<Rfc3339Time, Rfc3339Fault> ParseStoredTime(std::string_view text) {
  using namespace std::chrono;
  // Built before the "Z" is cut off, so that each fault returns the text in full.
  const auto fault = std::unexpected(Rfc3339Fault{.kind = Rfc3339Fault::Kind::kLayout, .rest = text});
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  TimeScanner sc{text};
  int h = 0, mi = 0, se = 0;
  nanoseconds fraction{0};
  seconds offset{0};
  auto y = sc.Digits(4);
  if (!y || !sc.Eat('-')) return fault;
  auto mo = sc.Digits(2);
  if (!mo || !sc.Eat('-')) return fault;
  auto d = sc.Digits(2);
  if (!d) return fault;
  // A date alone is complete and means midnight UTC, since the time fields and the offset keep
  // their zeros.
  if (!sc.s.empty()) {
    if (!sc.Eat(' ') && !sc.Eat('T')) return fault;
    auto hh = sc.Digits(2);
    if (!hh || !sc.Eat(':')) return fault;
    auto mm = sc.Digits(2);
    if (!mm) return fault;
    h = *hh;
    mi = *mm;
    if (sc.Eat(':')) {
      auto ss = sc.Digits(2);
      if (!ss) return fault;
      se = *ss;
      if (sc.Eat('.')) {
        auto f = sc.Fraction();
        if (!f) return fault;
        fraction = *f;
      }
    }
    if (!sc.s.empty() && (sc.s.front() == '+' || sc.s.front() == '-')) {
      // The stores never checked the offset's hours beyond their two digits.
      auto o = sc.Offset(99);
      if (!o) return fault;
      offset = *o;
    }
  }
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // Ranges and leftover text are checked together because every failure gives the same fault.
  // ymd.ok() covers both the month and the length of that month.
  if (!sc.s.empty() || h > 23 || mi > 59 || se > 59 || !ymd.ok()) return fault;
  return Instant(ymd, h, mi, se, fraction, offset);
}

}  // namespace

std::expected<Rfc3339Time, Rfc3339Fault> ParseRFC3339(std::string_view text, const Rfc3339Rules& rules) {
  using namespace std::chrono;
  using Kind = Rfc3339Fault::Kind;
  // The stored form takes no other rule: `comma_fraction` has no effect there.
  if (rules.stored_form) return ParseStoredTime(text);
  struct Step {
    std::string_view element;
    std::size_t digits;  // 0: the literal element
  };
  static constexpr Step kSteps[] = {{"2006", 4}, {"-", 0}, {"01", 2}, {"-", 0}, {"02", 2}, {"T", 0},
                                    {"15", 2},   {":", 0}, {"04", 2}, {":", 0}, {"05", 2}};
  TimeScanner sc{text};
  // One slot for each step with digits, in layout order from year to second; a further numeric
  // step would need a larger array.
  int fields[6] = {};
  int field = 0;
  for (const Step& step : kSteps) {
    // Taken before the step reads anything, so `rest` begins at the part that failed: "2024/03/05"
    // stops with element "-" and rest "/03/05".
    const auto layout = std::unexpected(Rfc3339Fault{.kind = Kind::kLayout, .element = step.element, .rest = sc.s});
    if (step.digits == 0) {
      if (!sc.Eat(step.element[0])) return layout;
      continue;
    }
    auto v = sc.Digits(step.digits);
    if (!v) return layout;
    fields[field++] = *v;
  }
  const auto range = [](std::string_view what) {
    return std::unexpected(Rfc3339Fault{.kind = Kind::kRange, .element = what});
  };
  const year_month_day ymd{year(fields[0]), month(static_cast<unsigned>(fields[1])),
                           day(static_cast<unsigned>(fields[2]))};
  // The month is tested on its own first, because ymd.ok() also fails for month 13 and would
  // report it as a bad day.
  if (fields[1] < 1 || fields[1] > 12) return range("month");
  if (!ymd.ok()) return range("day");
  if (fields[3] > 23) return range("hour");
  if (fields[4] > 59) return range("minute");
  if (fields[5] > 59) return range("second");

  nanoseconds fraction{0};
  // The mark is consumed only when a digit follows, which is why the result of Fraction can be
  // used unchecked. In ".Z" it stays unread and shows up in the zone fault's `rest`.
  if (sc.s.size() >= 2 && (sc.s[0] == '.' || (rules.comma_fraction && sc.s[0] == ',')) && sc.s[1] >= '0' &&
      sc.s[1] <= '9') {
    sc.s.remove_prefix(1);
    fraction = *sc.Fraction();
  }
  seconds offset{0};
  if (!sc.Eat('Z')) {
    auto o = sc.Offset(23);
    // Offset consumes nothing when it fails, so `rest` still holds the entire zone, as in
    // "+24:00".
    if (!o) return std::unexpected(Rfc3339Fault{.kind = Kind::kLayout, .element = "Z07:00", .rest = sc.s});
    offset = *o;
  }
  if (!sc.s.empty()) return std::unexpected(Rfc3339Fault{.kind = Kind::kExtra, .rest = sc.s});
  return Instant(ymd, fields[3], fields[4], fields[5], fraction, offset);
}

}  // namespace orvel
