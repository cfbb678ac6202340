/*
 * Writes audit records as JSON and creation times as text, and reads post bodies and stored times
 * back. An instant is split once into date, clock and trimmed fraction, and both time writers join
 * those pieces with their own separator and offset. The reader walks the text from left to right
 * with a cursor, checks date and clock once all fields are in, and ends in the range check.
 * Reading a post body and validating it are separate steps.
 */
#include "orvel-edge/pkg/logging/audit/models/entry.h"

#include <cctype>

#include <fmt/format.h>

#include "common/jsonread.h"
#include "orvel-edge/internal/validation/record.h"

namespace orvel::edge::audit::models {
namespace {

using namespace std::chrono;

// "2024-05-01", "08:00:00" and the fraction (with its point) of a wall-clock time.
struct Civil {
  std::string date;
  std::string clock;
  std::string fraction;
};

Civil CivilOf(SysNanos t) {
  // floor rounds towards the past, so an instant before 1970 still gives a non-negative time since
  // midnight: one second before the epoch is 1969-12-31 and 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto since_midnight = t - day;
  auto secs = duration_cast<seconds>(since_midnight);
  auto nanos = (since_midnight - secs).count();
  hh_mm_ss<seconds> hms{secs};
  Civil c;
  c.date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
  c.clock = fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // Nine padded digits keep the leading zeros: 5 ms is "005000000", trimmed to ".005". Zero is
    // excluded above, so a non-zero digit is always found.
    std::string digits = fmt::format("{:09}", nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    c.fraction = "." + digits;
  }
  return c;
}

// Writes the sign apart from the absolute value, so -12600 seconds becomes "-03:30".
std::string OffsetText(seconds offset, bool z_for_zero) {
  if (offset == seconds{0} && z_for_zero) return "Z";
  auto total = offset.count();
  char sign = total < 0 ? '-' : '+';
  if (total < 0) total = -total;
  return fmt::format("{}{:02}:{:02}", sign, total / 3600, (total / 60) % 60);
}

// A small cursor over the text being parsed.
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
  // Exactly `n` decimal digits.
  bool Digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    // Collected locally, so a failure halfway leaves both the cursor and `out` untouched.
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  }
};

}  // namespace

std::string Rfc3339Nano(const Timestamp& t) {
  Civil c = CivilOf(t.instant + t.offset);
  return fmt::format("{}T{}{}{}", c.date, c.clock, c.fraction, OffsetText(t.offset, true));
}

std::string StoredTimeText(SysNanos t) {
  Civil c = CivilOf(t);
  return fmt::format("{} {}{}+00:00", c.date, c.clock, c.fraction);
}

std::optional<SysNanos> ToSysNanos(sys_seconds t, nanoseconds fraction) {
  // Whole seconds strictly inside the range leave room for any fraction.
  if (t <= floor<seconds>(SysNanos::min()) || t >= floor<seconds>(SysNanos::max())) return std::nullopt;
  // Converted only after the check, because going from seconds to nanoseconds could itself
  // overflow; the last second accepted is 9223372035.
  return SysNanos{t} + fraction;
}

std::optional<SysNanos> ParseStoredTime(std::string_view text) {
  Scanner sc{text};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!sc.Digits(4, y) || !sc.Eat('-') || !sc.Digits(2, mo) || !sc.Eat('-') || !sc.Digits(2, d)) return std::nullopt;
  int64_t nanos = 0;
  if (sc.Peek() == ' ' || sc.Peek() == 'T') {
    ++sc.i;
    if (!sc.Digits(2, h) || !sc.Eat(':') || !sc.Digits(2, mi)) return std::nullopt;
    if (sc.Eat(':')) {
      if (!sc.Digits(2, se)) return std::nullopt;
      if (sc.Eat('.')) {
        int count = 0;
        while (!sc.Done() && std::isdigit(static_cast<unsigned char>(sc.Peek()))) {
          // Digits past the ninth are consumed but not used, which truncates rather than rounds.
          if (count < 9) {
            nanos = nanos * 10 + (sc.Peek() - '0');
            ++count;
          }
          ++sc.i;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: ".12" gives 12 with a count of 2, and seven more
        // zeros make 120000000.
        for (; count < 9; ++count) nanos *= 10;
      }
    }
  }
  seconds offset{0};
  while (sc.Eat(' ')) {
  }
  if (sc.Eat('Z')) {
  } else if (sc.Peek() == '+' || sc.Peek() == '-') {
    int sign = sc.Peek() == '-' ? -1 : 1;
    ++sc.i;
    int oh = 0, om = 0;
    if (!sc.Digits(2, oh)) return std::nullopt;
    // With a colon the minutes must follow; without one they are read only if another digit is
    // next, so "+02", "+0200" and "+02:00" all give 7200 seconds.
    if (sc.Eat(':')) {
      if (!sc.Digits(2, om)) return std::nullopt;
    } else if (!sc.Done() && std::isdigit(static_cast<unsigned char>(sc.Peek()))) {
      if (!sc.Digits(2, om)) return std::nullopt;
    }
    offset = seconds{sign * (oh * 3600 + om * 60)};
  }
  // A zone abbreviation after the offset ("+0000 UTC") tells nothing more.
  while (sc.Eat(' ')) {
  }
  while (!sc.Done() && std::isalpha(static_cast<unsigned char>(sc.Peek()))) ++sc.i;
  if (!sc.Done()) return std::nullopt;

  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A second of 60 is let through and rolls over into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // The text shows local time, so the offset is subtracted to get UTC: 16:07:09 at +08:00 is
  // 08:07:09.
  return ToSysNanos(sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - offset, nanoseconds{nanos});
}

nlohmann::ordered_json PostEntry::ToJson() const {
  nlohmann::ordered_json j;
  j["auditId"] = auditId;
  j["source"] = source;
  j["sourceIp"] = sourceIp;
  j["message"] = message;
  j["detail"] = detail;
  return j;
}

Result<PostEntry> PostEntry::FromJson(const nlohmann::json& v) {
  PostEntry e;
  JsonRecord r(v, "PostEntry");
  // A member of the wrong type is reported by Finish, so `e` counts only once that succeeds.
  // Absent members stay empty and are left for Validate to judge.
  r.Field("auditId", e.auditId)
      .Field("source", e.source)
      .Field("sourceIp", e.sourceIp)
      .Field("message", e.message)
      .Field("detail", e.detail);
  if (auto st = r.Finish(); !st) return Fail(st.error());
  return e;
}

Status PostEntry::Validate() const {
  validation::Validation v("PostEntry");
  v.Field("AuditId", auditId).Required();
  v.Field("Source", source).Required();
  v.Field("Message", message).Required();
  return v.Result();
}

nlohmann::ordered_json AuditEntry::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (id != 0) j["id"] = id;
  j["category"] = category;
  j["name"] = name;
  j["severity"] = severity;
  j["message"] = message;
  j["detail"] = detail;
  j["source"] = source;
  j["sourceIp"] = sourceIp;
  if (created) j["createdAt"] = Rfc3339Nano(*created);
  return j;
}

}  // namespace orvel::edge::audit::models
