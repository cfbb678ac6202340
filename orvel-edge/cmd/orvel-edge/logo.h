// The daemon's logo, printed once when the boot begins. Pure function.
#pragma once

#include <string>
#include <string_view>

namespace orvel::edge::cmd {

// Thirteen lines: an empty one, the short name "TQX" drawn in eleven lines of 55
// characters, and "#       Version : <version>".
std::string Logo(std::string_view package_version);

}  // namespace orvel::edge::cmd
