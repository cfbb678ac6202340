/*
 * Turns text such as "1h30m" into signed nanoseconds. The sign is taken off first, then a loop
 * reads one number with its unit per pass and adds their product to an unsigned total, and the
 * sign is put back at the end. Keeping the magnitude unsigned lets it reach 2^63, one more than
 * the largest positive result.
 */
#include "orvel-vrk-agent/internal/config/duration.h"

#include <cstdint>
#include <string>

#include "common/text_forms.h"

namespace orvel::agent::config {
namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail(Errorf("time: invalid duration {}", Quote(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "+0" and "-0" pass too; "00" goes on to the loop and fails
  // for want of a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();
    // The whole part, exactly; more than 2^63 is out of range whatever the unit.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > (kLimit - (s[i] - '0')) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction, scaled to at most 19 digits (further digits cannot matter).
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits past this bound are still consumed but no longer counted, so frac and scale
        // cannot overflow however long the fraction is.
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
          scale *= 10;
        }
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();

    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    // The unit runs up to the next digit or dot, so a space belongs to it: "1h 30m" yields the
    // unit "h ".
    std::string_view unit_name = s.substr(0, k);
    if (unit_name.empty()) return Fail(Errorf("time: missing unit in duration {}", Quote(text)));
    s.remove_prefix(k);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return Fail(Errorf("time: unknown unit {} in duration {}", Quote(unit_name), Quote(text)));
    }
    // Dividing the limit first keeps the product below from wrapping: for "h" the largest whole
    // part is 2562047.
    if (whole > kLimit / unit->ns) return invalid();
    uint64_t v = whole * unit->ns;
    // For "1.5h" frac is 5 and scale 10, which adds 1'800'000'000'000 ns; a remainder below one
    // nanosecond is cut off.
    if (frac > 0) {
      // frac/scale < 1, so the product stays below unit->ns; long double keeps it exact
      // enough for nanoseconds.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * static_cast<long double>(unit->ns) /
                                 static_cast<long double>(scale));
      if (v > kLimit) return invalid();
    }
    if (v > kLimit - total) return invalid();
    total += v;
  }
  if (total > kLimit - 1 && !neg) return invalid();
  // Negated while unsigned, because 2^63 has no positive int64_t form; the cast then gives
  // INT64_MIN.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace orvel::agent::config
