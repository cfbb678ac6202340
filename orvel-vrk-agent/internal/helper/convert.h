// Tolerant conversions of the daemon's text values (radio measurements, cell ids) into
// numbers. The daemon reports a value it does not know as "N/A"; each conversion turns
// that, the empty text and any text that is not wholly its number into a fixed fallback,
// so the callers never handle an error:
//
//   int32_t rsrp = helper::NAToIntWithNegative(cell.CellularInfoLTE.RSRP);  // "N/A" -> -1
//   std::string eci = helper::HexToDecimalString("1F");                      // "31"
//
// Reading rules: the whole text is the number, without blanks around it; one leading "+"
// or "-" is accepted; decimal integers fit 32 signed bits; hexadecimal digits are 0-9,
// a-f, A-F without a "0x" prefix; a floating-point text may have a fraction, an exponent,
// or be a word for infinity or not-a-number; a number beyond its result's range is a
// failed reading. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::agent::helper {

inline constexpr std::string_view kNotAvailable = "N/A";

// 0 for "N/A"; else the decimal floating-point number rounded to 32 bits; 0 when the
// reading fails (the empty text included).
float NAToFloat(std::string_view s);
// 0 for "N/A"; else the decimal integer; 0 when the reading fails.
int32_t NAToInt(std::string_view s);
// -1 for "N/A" or empty; else the decimal integer; -1 when the reading fails.
int32_t NAToIntWithNegative(std::string_view s);
// -1 for "N/A" or empty; else the hexadecimal integer (32 signed bits); -1 when the
// reading fails.
int32_t HexToInt(std::string_view s);
// "N/A" for "N/A" or empty; else the hexadecimal integer (64 signed bits) written in
// decimal; "N/A" when the reading fails.
std::string HexToDecimalString(std::string_view s);

}  // namespace orvel::agent::helper
