/*
 * Names, prints and converts a Value according to the D-Bus type it holds. Signature and TextForm
 * visit every alternative, while the converters test with get_if for the few types they accept.
 * ForwardedText and the Expect functions report a wrong type by its signature.
 */
#include "orvel-vrk-agent/internal/metrics/cmbus/value.h"

#include <fmt/format.h>

namespace orvel::agent::cmbus {
namespace {

// Inherits the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the alternative's type.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Spelled out: clang before 17 deduces no aggregate's arguments on its own.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace

std::string Signature(const Value& v) {
  return std::visit(Overload{[](const std::string&) -> std::string { return "s"; },
                             [](bool) -> std::string { return "b"; },
                             [](uint8_t) -> std::string { return "y"; },
                             [](int16_t) -> std::string { return "n"; },
                             [](uint16_t) -> std::string { return "q"; },
                             [](int32_t) -> std::string { return "i"; },
                             [](uint32_t) -> std::string { return "u"; },
                             [](int64_t) -> std::string { return "x"; },
                             [](uint64_t) -> std::string { return "t"; },
                             [](double) -> std::string { return "d"; },
                             [](const Unsupported& u) { return u.signature; }},
                    v);
}

// The generic lambda gets only the numbers, because an exact non-template match wins for the other
// types. fmt prints a uint8_t as a number, so 7 gives "7" and not a control character.
std::string TextForm(const Value& v) {
  return std::visit(Overload{[](const std::string& s) { return s; },
                             [](bool b) -> std::string { return b ? "true" : "false"; },
                             [](const Unsupported&) { return std::string(); },
                             [](auto n) { return fmt::format("{}", n); }},
                    v);
}

Result<std::string> ForwardedText(const Value& v, std::string_view property) {
  // Must come before TextForm, which would turn an unsupported value into an empty text that looks
  // like a real one.
  if (const auto* u = std::get_if<Unsupported>(&v)) {
    return Fail(Errorf("property {} is {}, not a basic value", property, u->signature));
  }
  return TextForm(v);
}

// Both widths go into one int32_t, so a single comparison finds the marker: int32 -32769 stays
// "-32769", while a uint16 417 is "N/A" for its type.
std::string ConvertDBusInt16(const Value& v) {
  int32_t n;
  if (const auto* i16 = std::get_if<int16_t>(&v)) {
    n = *i16;
  } else if (const auto* i32 = std::get_if<int32_t>(&v)) {
    n = *i32;
  } else {
    return "N/A";
  }
  return n == -32768 ? std::string("N/A") : std::to_string(n);
}

TacLac SplitTACLAC(const Value& v) {
  const auto* s = std::get_if<std::string>(&v);
  if (s == nullptr) return {};
  // Eight bytes guarantee two full parts; lengths 5 to 7 match neither test, so "1A2B3" yields two
  // empty texts.
  if (s->size() >= 8) return {s->substr(0, 4), s->substr(4, 4)};
  if (s->size() == 4) return {*s, ""};
  return {};
}

Result<std::string> ExpectText(const Value& v, std::string_view property) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return Fail(Errorf("property {} is {}, not a text", property, Signature(v)));
}

Result<bool> ExpectBool(const Value& v, std::string_view property) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return Fail(Errorf("property {} is {}, not a boolean", property, Signature(v)));
}

}  // namespace orvel::agent::cmbus
