#include "common/jsonwrite.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvel {

namespace {

std::string EscapeJsonText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // These bytes occur only inside JSON strings, so they can be rewritten blindly.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string JsonMarshal(const nlohmann::ordered_json& v) {
  return EscapeJsonText(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string JsonMarshal(const nlohmann::json& v) {
  return EscapeJsonText(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

nlohmann::ordered_json JsonFloat32(float f) {
  if (!std::isfinite(f)) return nullptr;
  // Whole numbers print without a fraction.
  if (std::trunc(f) == f && std::fabs(f) < 9.0e18f) return static_cast<int64_t>(f);
  // The float's shortest form read back as a double prints as that same form.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, f);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

}  // namespace orvel
