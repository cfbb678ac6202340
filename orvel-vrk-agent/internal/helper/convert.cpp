#include "orvel-vrk-agent/internal/helper/convert.h"

#include <charconv>
#include <optional>
#include <system_error>

namespace orvel::agent::helper {
namespace {

// The text after an optional leading "+" (the number parsers take "-" themselves, but no
// "+", and a second sign must not slip through after a stripped "+").
std::optional<std::string_view> StripPlus(std::string_view s) {
  if (s.empty() || s.front() != '+') return s;
  s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  return s;
}

template <class Int>
std::optional<Int> ParseInt(std::string_view s, int base) {
  std::optional<std::string_view> body = StripPlus(s);
  if (!body || body->empty()) return std::nullopt;
  Int v{};
  auto [end, ec] = std::from_chars(body->data(), body->data() + body->size(), v, base);
  if (ec != std::errc() || end != body->data() + body->size()) return std::nullopt;
  return v;
}

std::optional<float> ParseFloat32(std::string_view s) {
  std::optional<std::string_view> body = StripPlus(s);
  if (!body || body->empty()) return std::nullopt;
  // "nan(...)" is a C spelling, not a number text here.
  if (body->find('(') != std::string_view::npos) return std::nullopt;
  float v{};
  auto [end, ec] = std::from_chars(body->data(), body->data() + body->size(), v, std::chars_format::general);
  // Out of range fails; a value below the smallest denormal would be 0 anyway.
  if (ec != std::errc() || end != body->data() + body->size()) return std::nullopt;
  return v;
}

}  // namespace

float NAToFloat(std::string_view s) {
  if (s == kNotAvailable) return 0;
  return ParseFloat32(s).value_or(0);
}

int32_t NAToInt(std::string_view s) {
  if (s == kNotAvailable) return 0;
  return ParseInt<int32_t>(s, 10).value_or(0);
}

int32_t NAToIntWithNegative(std::string_view s) {
  if (s == kNotAvailable || s.empty()) return -1;
  return ParseInt<int32_t>(s, 10).value_or(-1);
}

int32_t HexToInt(std::string_view s) {
  if (s == kNotAvailable || s.empty()) return -1;
  return ParseInt<int32_t>(s, 16).value_or(-1);
}

std::string HexToDecimalString(std::string_view s) {
  if (s == kNotAvailable || s.empty()) return std::string(kNotAvailable);
  std::optional<int64_t> v = ParseInt<int64_t>(s, 16);
  if (!v) return std::string(kNotAvailable);
  return std::to_string(*v);
}

}  // namespace orvel::agent::helper
