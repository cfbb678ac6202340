#include "common/jsonwrite.h"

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

}  // namespace orvel
