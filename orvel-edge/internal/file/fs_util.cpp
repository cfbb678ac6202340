/*
 * Builds error texts, joins and splits paths by their text alone, and creates directories with
 * their missing parents.
 */
#include "orvel-edge/internal/file/fs_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvel::edge::file {

Error PathError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, ErrnoText(err));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

// Keeps the slash when cutting, so "/a" yields "/" instead of an empty path; a name without a
// slash cleans to ".".
std::string DirPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  std::size_t slash = parent.rfind('/');
  // Parents are made first: "/x/y" recurses for "/x" before its own mkdir. A relative single name
  // or a child of the root has no parent to make, which ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MkdirAll(parent.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the lstat below may overwrite errno.
    int err = errno;
    // Made meanwhile by someone else: fine when it is a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

}  // namespace orvel::edge::file
