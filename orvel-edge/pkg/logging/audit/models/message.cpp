/*
 * Builds audit texts by putting arguments into a format with a small verb parser of its own. The
 * scan takes arguments strictly in order and hands each to a helper that picks the text by verb
 * and stored type; a pair that does not fit is written into the result as a visible marker. A bad
 * format or argument list is not reported as an error, so it shows only in the text. JSON text is
 * left to the shared writer.
 */
#include "orvel-edge/pkg/logging/audit/models/message.h"

#include <charconv>

#include <fmt/format.h>

#include "common/jsonwrite.h"

namespace orvel::edge::audit::models {
namespace {

// This and the helpers below select by variant index, so their cases must follow the order of the
// alternatives in FormatArg::Value.
std::string_view TypeName(const FormatArg::Value& v) {
  switch (v.index()) {
    case 0: return "string";
    case 1: return "int";
    case 2: return "uint";
    case 3: return "float64";
    case 4: return "bool";
    default: return "[]string";
  }
}

// A floating-point number in its default text form: the shortest digits that read
// back as the same number, in exponent form (two exponent digits at least) when the
// decimal exponent is below -4 or at least 6: 100000, 1e+06, 0.0001, 1e-05.
std::string FloatText(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", d);
  std::string sci(buf, end);
  auto e = sci.find('e');
  if (e == std::string::npos) return sci;  // inf, nan
  // The scientific form supplies the exponent that decides the layout: 100000 arrives as "1e+05",
  // and 5 is below 6, so the fixed form is used; 1e6 has 6 and stays "1e+06".
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return ec2 == std::errc() ? std::string(buf, end2) : sci;
}

std::string DefaultText(const FormatArg::Value& v) {
  switch (v.index()) {
    case 0: return std::get<0>(v);
    case 1: return std::to_string(std::get<1>(v));
    case 2: return std::to_string(std::get<2>(v));
    case 3: return FloatText(std::get<3>(v));
    case 4: return std::get<4>(v) ? "true" : "false";
    default: return fmt::format("[{}]", fmt::join(std::get<5>(v), " "));
  }
}

std::string Mismatch(char verb, const FormatArg::Value& v) {
  return fmt::format("%!{}({}={})", verb, TypeName(v), DefaultText(v));
}

std::string Apply(char verb, const FormatArg::Value& v) {
  switch (verb) {
    case 'v': return DefaultText(v);
    case 's':
      if (v.index() == 0 || v.index() == 5) return DefaultText(v);
      return Mismatch(verb, v);
    case 'd':
      if (v.index() == 1 || v.index() == 2) return DefaultText(v);
      return Mismatch(verb, v);
    // FormatMessage passes only the four verbs it knows; one added there without a case here would
    // be treated as 'f'.
    default:  // 'f'
      if (v.index() == 3) return fmt::format("{:.6f}", std::get<3>(v));
      return Mismatch(verb, v);
  }
}

}  // namespace

std::string FormatMessage(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone percent sign at the end has no verb, so it is copied: "100%" stays as it is.
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    char verb = format[i + 1];
    if (verb == '%') {
      out += '%';
      ++i;
    } else if (verb == 's' || verb == 'd' || verb == 'v' || verb == 'f') {
      if (next < args.size()) {
        out += Apply(verb, args[next++].value());
      } else {
        out += fmt::format("%!{}(MISSING)", verb);
      }
      ++i;
    } else {
      out += c;  // copied as it stands; the next character follows as ordinary text
    }
  }
  // Arguments that no verb took are appended: "done" with "x" and 2 gives "done%!(EXTRA string=x,
  // int=2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += fmt::format("{}={}", TypeName(args[k].value()), DefaultText(args[k].value()));
    }
    out += ")";
  }
  return out;
}

std::string JsonText(const nlohmann::ordered_json& v) { return JsonMarshal(v); }
std::string JsonText(const nlohmann::json& v) { return JsonMarshal(v); }

}  // namespace orvel::edge::audit::models
