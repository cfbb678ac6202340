// Whole-file reads with errors worded as the tunnel's peers word them
// ("open /x: no such file or directory", "read /d: is a directory").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace orvel::tunvex::util {

// A file longer than `limit` bytes is refused: "read <path>: file is larger than <limit> bytes".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX);

}  // namespace orvel::tunvex::util
