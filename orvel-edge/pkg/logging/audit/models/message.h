// The formatter of audit messages. Catalogue formats, built-in and custom alike, are
// applied here and never handed to printf: "%s", "%d", "%v" and "%f" take the next
// argument, "%%" is a percent sign, and any other "%" sequence is copied as it stands,
// so a custom file cannot make the daemon read arguments that were never passed.
//
//   FormatMessage("Account %s be locked.", {"alice"});       // "Account alice be locked."
//   FormatMessage("reach %d%%", {80});                        // "reach 80%"
//   FormatMessage("Security key %v (%v) deleted", {"k1"});   // "... (%!v(MISSING)) deleted"
//
// A verb that does not suit its argument, a missing argument and left-over arguments
// are written in the forms the device's earlier releases wrote ("%!d(string=abc)",
// "%!s(MISSING)", "%!(EXTRA int=5)").
//
// Pure functions; safe from any thread. Also here: the JSON text form shared by the
// audit records (keys of maps sorted, "<", ">" and "&" escaped).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::audit::models {

// One message argument: a text, a number, a flag or a list of texts.
class FormatArg {
 public:
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::vector<std::string>>;

  FormatArg(std::string v) : v_(std::move(v)) {}
  FormatArg(std::string_view v) : v_(std::string(v)) {}
  FormatArg(const char* v) : v_(std::string(v)) {}
  FormatArg(bool v) : v_(v) {}
  FormatArg(double v) : v_(v) {}
  FormatArg(float v) : v_(static_cast<double>(v)) {}
  FormatArg(std::vector<std::string> v) : v_(std::move(v)) {}
  FormatArg(const Error& e) : v_(e.message()) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// `format` applied to `args` as described above.
std::string FormatMessage(std::string_view format, std::span<const FormatArg> args);
inline std::string FormatMessage(std::string_view format, std::initializer_list<FormatArg> args) {
  return FormatMessage(format, std::span<const FormatArg>(args.begin(), args.size()));
}

// Compact JSON text: object keys in the order the value keeps them, invalid UTF-8
// replaced by U+FFFD, and "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e,
// \u0026, \u2028 and \u2029.
std::string JsonText(const nlohmann::ordered_json& v);
std::string JsonText(const nlohmann::json& v);

}  // namespace orvel::edge::audit::models
