/*
 * Formats the head of an answer by appending to a string the caller owns, and reads two request
 * values back into numbers. The status line takes its wording from the reason lookup and falls
 * back to a numeric text when that is empty. Dates are written and parsed in one GMT layout, with
 * the current one cached per thread. A range is checked for form and then clamped to the file
 * size, so a range that is returned lies within the file.
 */
#include "orvel-edge/lib/web/wire.h"

#include <fmt/format.h>

#include "common/strings.h"

// GCC 12 warns about boost::optional inside Beast's headers (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/status.hpp>
#pragma GCC diagnostic pop

namespace orvel::edge::web {

// The two codes in the switch get their wording here, ahead of Beast's table. Beast's placeholder
// for a code it does not know is turned into an empty view.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    default: break;
  }
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>") return "";
  return {reason.data(), reason.size()};
}

void AppendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  fmt::format_to(std::back_inserter(out), "{} ", status);
  std::string_view reason = ReasonPhrase(status);
  if (reason.empty()) {
    fmt::format_to(std::back_inserter(out), "status code {}", status);
  } else {
    out += reason;
  }
  out += "\r\n";
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  // Marks where the value starts in the output, so an index into the value maps to the copy. Each
  // break is overwritten by one blank, which keeps the length and the later indexes right.
  size_t at = out.size();
  out += value;
  for (size_t i = value.find_first_of("\r\n"); i != std::string_view::npos; i = value.find_first_of("\r\n", i + 1)) {
    out[at + i] = ' ';
  }
  out += "\r\n";
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view DateNow() {
  struct Cache {
    std::time_t second = -1;
    std::string text;
  };
  // One cache per thread needs no lock. The start value of -1 makes the first call format the
  // text.
  thread_local Cache cache;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cache.second) {
    cache.text = HttpDate(now);
    cache.second = second;
  }
  return cache.text;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::string copy(text);
  std::tm tm{};
  // strptime needs a terminated string, hence the copy. Ending anywhere but at the terminator
  // means trailing text, which is refused.
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return ::timegm(&tm);
}

namespace {

std::optional<uint64_t> RangeNumber(std::string_view s) {
  // Eighteen digits stay below 10^18, so neither the sum here nor the caller's arithmetic can
  // overflow 64 bits.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsAsciiDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

Result<std::optional<ByteRange>> ParseRange(std::string_view header, uint64_t size) {
  const Error invalid = Error::New("invalid range");
  const Error no_overlap = Error::New("invalid range: failed to overlap");
  if (!header.starts_with("bytes=")) return Fail(invalid);
  std::string_view spec = TrimBlanks(header.substr(6));
  // Several ranges would need a multipart answer; the whole file serves them as well.
  if (spec.find(',') != std::string_view::npos) return std::optional<ByteRange>();
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return Fail(invalid);
  std::string_view first = TrimBlanks(spec.substr(0, dash));
  std::string_view last = TrimBlanks(spec.substr(dash + 1));
  ByteRange r;
  if (first.empty()) {
    auto n = RangeNumber(last);
    if (!n) return Fail(invalid);
    // A suffix counts from the end: "-500" of 2000 bytes starts at 1500, and of 200 bytes it is
    // the whole file from 0.
    r.length = std::min(*n, size);
    r.start = size - r.length;
  } else {
    auto s = RangeNumber(first);
    if (!s) return Fail(invalid);
    // This also turns away every start on an empty file, so size - 1 below cannot wrap.
    if (*s >= size) return Fail(no_overlap);
    r.start = *s;
    if (last.empty()) {
      r.length = size - r.start;
    } else {
      auto e = RangeNumber(last);
      if (!e || r.start > *e) return Fail(invalid);
      // The end is inclusive and clamped: "900-2000" of 1000 bytes gives 999 - 900 + 1 = 100.
      r.length = std::min(*e, size - 1) - r.start + 1;
    }
  }
  if (r.length == 0) return Fail(no_overlap);
  return std::optional<ByteRange>(r);
}

}  // namespace orvel::edge::web
