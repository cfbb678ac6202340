/*
 * Reads ORVEL_ROOT anew on each call and strips its trailing slashes, so "/tmp/r/" and "/run" join
 * as "/tmp/r/run".
 */
#include "common/root.h"

#include <cstdlib>

namespace orvel {

std::string RootDir() {
  const char* env = std::getenv("ORVEL_ROOT");
  std::string root = env ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string RootPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  return RootDir() + std::string(path);
}

}  // namespace orvel
