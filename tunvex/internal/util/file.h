// Whole-file reads with errors worded as the tunnel's peers word them
// ("open /x: no such file or directory", "read /d: is a directory").
#pragma once

#include <string>

#include "common/error.h"

namespace orvel::tunvex::util {

[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

}  // namespace orvel::tunvex::util
