// Text pieces shared by the sections of the network information report (nwk_info): the
// separator line and the status colours, which are written as literal ANSI sequences
// whether or not standard output is a terminal, and the forms of booleans and numbers.
//
//   Line("Connection Status\t: " + Coloured(kGreen, "Connected"));
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::ocm::util {

inline constexpr std::string_view kSeparator = "------------------------------------------------";  // 48
inline constexpr std::string_view kRed = "\x1b[;31;1m";
inline constexpr std::string_view kYellow = "\x1b[;33;1m";
inline constexpr std::string_view kGreen = "\x1b[;32;1m";
inline constexpr std::string_view kColourEnd = "\x1b[0m";

// `word` between `colour` and the end sequence; the bare word when `colour` is empty.
inline std::string Coloured(std::string_view colour, std::string_view word) {
  std::string out(colour);
  out += word;
  if (!colour.empty()) out += kColourEnd;
  return out;
}

// A record's boolean byte: any value but 0 is true.
inline std::string_view BoolText(uint8_t byte) { return byte != 0 ? "true" : "false"; }

}  // namespace orvel::ocm::util
