// The program's version and the banner every mode prints before anything else.
//
//   tunvex::PrintBanner();   // rule, the name in large letters, "   Version: ...", rule
#pragma once

#include <string>

namespace orvel::tunvex {

inline constexpr const char* VERSION = "0.0.2-1749395611";

// The banner's lines, each ended by a line feed.
std::string Banner();
// Writes the banner to standard output.
void PrintBanner();

}  // namespace orvel::tunvex
