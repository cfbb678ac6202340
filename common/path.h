// Lexical path cleaning for slash-separated paths (file names, URL paths): no file
// system access, no symbolic links followed. Pure functions, safe from any thread.
//
//   CleanPath("/api//v1/./tasks/../x")   // "/api/v1/x"
//   CleanPath("../a/b/..")               // "../a"
#pragma once

#include <string>
#include <string_view>

namespace orvel {

// The shortest path naming what `path` names, read lexically: repeated slashes become
// one, "." elements go, each ".." removes the element before it (at the root it is
// dropped; in a relative path with nothing left to remove it stays), and no trailing
// slash remains except on "/" itself. An empty path gives ".".
std::string CleanPath(std::string_view path);

}  // namespace orvel
