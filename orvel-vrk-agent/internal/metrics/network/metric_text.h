// The texts of network metric values: list values as a compact JSON array of texts, and
// hexadecimal cell identities in decimal.
//
//   BuildStringArray({"8.8.8.8", "", "1.1.1.1"});   // ["8.8.8.8","1.1.1.1"]
//   BuildStringArray({""});                          // []
//   HexToDecimalString("1A2B");                      // 6699
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvel::agent::network {

// Empty entries dropped; "[]" when none is left; else the compact JSON array of the rest
// in order, with "<", ">" and "&" written as \u003c, \u003e and \u0026.
std::string BuildStringArray(const std::vector<std::string>& items);

// "N/A" for "N/A" or ""; else the text read as a hexadecimal integer (digits 0-9, a-f,
// A-F, an optional sign, no "0x") within 64 signed bits, in decimal; "N/A" when it is not.
std::string HexToDecimalString(std::string_view s);

}  // namespace orvel::agent::network
