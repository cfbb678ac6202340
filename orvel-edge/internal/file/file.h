// File helpers of the daemon: reading a whole file, copying a file with its mode,
// testing for a file, and the free space of a file system; creating directories and
// replacing a file in one step come from common/fs.h.
//
//   if (!file::FileExists(dst)) {
//     if (Status s = file::CopyDirFile(src, dst); !s) return Fail(s.error());
//   }
//   if (Status s = file::WriteFileAtomic(path, json, 0600); !s) return Fail(s.error());
//   Result<uint64_t> free = file::GetAvailableSpace(orvel::RootPath("/var/lib/orvel-edge"));
//
// The functions keep no state and may be called from any thread at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fs.h"

namespace orvel::edge::file {

// The whole content of `path`. Errors name the step and the path ("open <path>: no such
// file or directory", "read <path>: is a directory").
// At most `max_bytes` are read: a caller that refuses larger files asks for one byte
// more than it takes and compares.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, size_t max_bytes = SIZE_MAX);
// ReadFile, where a missing file is nullopt rather than an error.
[[nodiscard]] Result<std::optional<std::string>> ReadFileIfExists(const std::string& path,
                                                                  size_t max_bytes = SIZE_MAX);

// Copies the content and the mode of `src` to `dst` (created with mode 0666 before the
// umask, or truncated) and flushes it to storage. Copying a file onto itself fails
// ("<src> and <dst> are the same file") and leaves it as it was.
[[nodiscard]] Status CopyFile(const std::string& src, const std::string& dst);

// CopyFile, after creating the directory of `dst` with missing parents (0755) when it
// does not exist.
[[nodiscard]] Status CopyDirFile(const std::string& src, const std::string& dst);

using orvel::MkdirAll;         // common/fs.h
using orvel::WriteFileAtomic;  // common/fs.h

// True when something other than a directory exists at `path` (links followed); false
// when nothing does, for a directory, or when it can't be examined.
bool FileExists(const std::string& path);

// Bytes available to unprivileged users on the file system holding `path`.
[[nodiscard]] Result<uint64_t> GetAvailableSpace(const std::string& path);

}  // namespace orvel::edge::file
