// The connection manager's property values as the agent reads them off the bus, and the
// conversions that turn them into metric texts. No D-Bus types leak past this header: a
// value keeps the D-Bus type it arrived with (an int16 stays apart from an int32), since
// several conversions depend on it.
//
//   Value v = int16_t{-32768};
//   ConvertDBusInt16(v);                    // "N/A"
//   SplitTACLAC(Value{"1A2B0C3D"});         // {tac "1A2B", lac "0C3D"}
//   Result<std::string> dns = ExpectText(v, "IPV4PrimaryDNS");  // error: not a text
//
// Values are plain data; every function here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace orvel::agent::cmbus {

// A value of a type the agent does not read (an array, a structure, a nested variant),
// kept by its D-Bus signature.
struct Unsupported {
  std::string signature;
  bool operator==(const Unsupported&) const = default;
};

// One property value: a D-Bus basic type ("o" and "g" arrive as texts) or Unsupported.
using Value = std::variant<std::string, bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t,
                           double, Unsupported>;

// Changed properties of one PropertiesChanged signal, by name.
using PropertyMap = std::map<std::string, Value>;

// The value's D-Bus signature: "s", "b", "y", "n", "q", "i", "u", "x", "t", "d", or the
// Unsupported one.
std::string Signature(const Value& v);

// The default text form: a text as it is, a boolean as "true" or "false", a number in
// decimal (a float in its shortest form), an unsupported value as "" (see ForwardedText).
std::string TextForm(const Value& v);

// The text of a property forwarded unchanged as a text metric ("APN", "SSID", "SimSlot",
// ...); an error for a value that has no text form.
[[nodiscard]] Result<std::string> ForwardedText(const Value& v, std::string_view property);

// A radio number that may be missing ("LtePci", "NrArfcn", ...): an int16 or int32 of
// -32768 is "N/A", any other int16 or int32 its decimal text, any other type "N/A".
std::string ConvertDBusInt16(const Value& v);

// "TACLAC": a text of 8 or more bytes is TAC (bytes 1-4) then LAC (bytes 5-8); a text of
// exactly 4 bytes is the TAC alone; anything else gives two empty texts.
struct TacLac {
  std::string tac;
  std::string lac;
  bool operator==(const TacLac&) const = default;
};
TacLac SplitTACLAC(const Value& v);

// The value as a text or a boolean, for properties whose type matters ("Network", the
// DNS servers, "CurrentInterface", "LinkDetected"); otherwise the error
// "property <name> is <signature>, not a text" (or "not a boolean").
[[nodiscard]] Result<std::string> ExpectText(const Value& v, std::string_view property);
[[nodiscard]] Result<bool> ExpectBool(const Value& v, std::string_view property);

}  // namespace orvel::agent::cmbus
