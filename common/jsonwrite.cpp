#include "common/jsonwrite.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "common/utf8.h"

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

// Escapes as EscapeJsonText does, over text that arrives in pieces: a U+2028 or
// U+2029 may be split between two of them.
class PieceEscaper {
 public:
  void Feed(std::string_view data, std::string& out) {
    for (char c : data) Byte(c, out);
  }
  void Finish(std::string& out) {
    out += carry_;
    carry_.clear();
  }

 private:
  void Byte(char c, std::string& out) {
    if (carry_.size() == 1) {
      if (c == '\x80') {
        carry_ += c;
        return;
      }
      Finish(out);
    } else if (carry_.size() == 2) {
      if (c == '\xa8' || c == '\xa9') {
        out += c == '\xa8' ? "\\u2028" : "\\u2029";
        carry_.clear();
        return;
      }
      Finish(out);
    }
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xe2': carry_ += c; break;
      default: out += c;
    }
  }
  std::string carry_;  // the start of a possible U+2028/U+2029: E2, or E2 80
};

// What the serializer writes, escaped, gathered into pieces for a sink; a sink that
// refuses a piece ends the dump (by the exception below).
struct StopDump {};

class SinkOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  SinkOutput(const std::function<bool(std::string_view)>& sink, size_t piece) : sink_(sink), piece_(piece) {}

  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    escaper_.Feed(std::string_view(s, length), buf_);
    if (buf_.size() >= piece_) Flush();
  }
  void Finish() {
    escaper_.Finish(buf_);
    Flush();
  }

 private:
  void Flush() {
    if (buf_.empty()) return;
    if (!sink_(buf_)) throw StopDump{};
    buf_.clear();
  }
  const std::function<bool(std::string_view)>& sink_;
  const size_t piece_;
  PieceEscaper escaper_;
  std::string buf_;
};

bool DumpTo(const nlohmann::json& v, const std::function<bool(std::string_view)>& sink, size_t piece) {
  auto out = std::make_shared<SinkOutput>(sink, piece);
  try {
    nlohmann::detail::serializer<nlohmann::json> s(out, ' ', nlohmann::json::error_handler_t::replace);
    s.dump(v, false, false, 0);
    out->Finish();
  } catch (const StopDump&) {
    return false;
  }
  return true;
}

}  // namespace

bool JsonMarshalTo(const nlohmann::json& v, const std::function<bool(std::string_view)>& sink) {
  return DumpTo(v, sink, 64 * 1024);
}

std::string JsonMarshalPrefix(const nlohmann::json& v, size_t max) {
  std::string text;
  bool cut = false;
  // Pieces of at most a few hundred bytes beyond `max`, so little is formed in vain.
  const bool whole = DumpTo(
      v,
      [&](std::string_view piece) {
        text.append(piece);
        if (text.size() <= max) return true;
        cut = true;
        return false;
      },
      std::min<size_t>(max + 1, 4096));
  if (whole && !cut) return text;
  // Not into the middle of a character: one cut short is left out whole.
  text.resize(Utf8PrefixLength(text, max));
  return text + "...";
}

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
