/*
 * Both conversions are stateless: one filters the items into a JSON array, the other gathers
 * hexadecimal digits into an unsigned magnitude and applies the sign last.
 */
#include "orvel-vrk-agent/internal/metrics/network/metric_text.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/jsonwrite.h"

namespace orvel::agent::network {

std::string BuildStringArray(const std::vector<std::string>& items) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& item : items) {
    if (!item.empty()) array.push_back(item);
  }
  if (array.empty()) return "[]";
  return JsonMarshal(array);
}

std::string HexToDecimalString(std::string_view s) {
  constexpr std::string_view kNA = "N/A";
  if (s.empty() || s == kNA) return std::string(kNA);
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::string(kNA);
  // The magnitude may reach 2^63 for a negative number.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::string(kNA);
    }
    // Tested before multiplying, since v * 16 + digit could wrap. With the limit 2^63 - 1,
    // "7FFFFFFFFFFFFFFF" passes and "8000000000000000" fails at its last digit; with a minus sign
    // the latter passes.
    if (v > (limit - static_cast<uint64_t>(digit)) / 16) return std::string(kNA);
    v = v * 16 + static_cast<uint64_t>(digit);
  }
  if (!negative) return std::to_string(v);
  // 2^63 does not fit int64_t, so this magnitude cannot be cast and negated like the others.
  return v == uint64_t{1} << 63 ? std::to_string(std::numeric_limits<int64_t>::min())
                                : std::to_string(-static_cast<int64_t>(v));
}

}  // namespace orvel::agent::network
