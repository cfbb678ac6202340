/*
 * Decides which type an unquoted YAML scalar has and writes node trees back as text so that those
 * types survive. ResolvePlain tries null, bool, int and float in turn and falls back to string;
 * TagOf applies it to parsed nodes, and Emit uses it to find strings that need quotes. EmitYaml
 * sets up the emitter, lets Emit walk the tree recursively and turns an emitter error into an
 * exception.
 */
#include "orvel-vrk-agent/internal/config/yaml_text.h"

#include <cctype>

namespace orvel::agent::config {
namespace {

bool AllOf(std::string_view s, int (*pred)(int)) {
  // Refusing empty text makes a bare sign or a bare "0x" no integer.
  if (s.empty()) return false;
  for (char c : s) {
    // The ctype functions are undefined for negative values other than EOF, which a plain char
    // above 127 could become.
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int IsOctal(int c) { return c >= '0' && c <= '7'; }

bool IsInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // The sign is already gone here, so "-0x1F" counts as an integer as well.
  if (s.starts_with("0x")) return AllOf(s.substr(2), isxdigit);
  if (s.starts_with("0o")) return AllOf(s.substr(2), IsOctal);
  return AllOf(s, isdigit);
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, and the named values.
bool IsFloat(std::string_view s) {
  static constexpr std::string_view kNamed[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf",
                                                "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (std::string_view n : kNamed) {
    if (s == n) return true;
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  size_t i = 0;
  size_t whole = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++whole;
  size_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
  }
  // At least one digit is needed on either side of the dot: "5." and ".5" pass, "." and "e5" do
  // not.
  if (whole == 0 && frac == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    // An exponent mark needs digits after it, so "1e" and "1e+" stay strings.
    if (exp == 0) return false;
  }
  return i == s.size();
}

void Emit(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      // The emitter applies this to the next collection it opens, so it must come before BeginMap.
      if (node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& kv : node) {
        out << YAML::Key;
        Emit(out, kv.first);
        out << YAML::Value;
        Emit(out, kv.second);
      }
      out << YAML::EndMap;
      return;
    case YAML::NodeType::Sequence:
      if (node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : node) Emit(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Scalar: {
      // A plain scalar ("?") keeps its resolution when written back as it is; any other
      // (a quoted text, a text set by code) is a string and must read back as one.
      const std::string& text = node.Scalar();
      // A quoted "5" would resolve to an integer if written bare, so quotes are forced; for a
      // quoted "abc" the choice is left to the emitter.
      if (node.Tag() != "?" && ResolvePlain(text) != "!!str") out << YAML::DoubleQuoted;
      out << text;
      return;
    }
    default:
      out << YAML::Null;
      return;
  }
}

}  // namespace

std::string_view ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return "!!bool";
  // Integers must be tried before floats, since IsFloat also accepts plain digits such as "12".
  if (IsInt(s)) return "!!int";
  if (IsFloat(s)) return "!!float";
  return "!!str";
}

std::string_view TagOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar:
      // The "?" tag marks a plain scalar; with any other tag the text counts as a string, even if
      // it looks like a number.
      return node.Tag() == "?" ? ResolvePlain(node.Scalar()) : "!!str";
    default:
      return "!!null";
  }
}

std::string EmitYaml(const YAML::Node& node) {
  YAML::Emitter out;
  out.SetIndent(2);
  Emit(out, node);
  if (!out.good()) throw YAML::EmitterException(out.GetLastError());
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

}  // namespace orvel::agent::config
