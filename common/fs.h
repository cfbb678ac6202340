// File-system helpers of every program: the texts of system errors as the programs write
// them ("open /x: no such file or directory"), lexical path joining, directory creation
// with missing parents, and replacing a file whole and durably.
//
//   if (Status s = MkdirAll(RootPath("/var/lib/orvel-edge/data"), 0755); !s) return s;
//   std::string conf = JoinPath(dir, "config.json");
//   if (Status s = WriteFileAtomic(conf, json, 0600); !s) return s;   // exactly 0600
//
// The functions keep no state and may be called from any thread at once.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvel {

// Carried by a failure for want of room on a file system (ENOSPC, EDQUOT, EFBIG), so
// that a caller can tell the device's full disk from another fault, and say so to a
// client without the path that the failure names.
inline const Error ErrNoSpace = Error::New("no space left on device");
// Whether `err` is such a failure.
bool IsNoSpace(int err);

// "<op> <path>: <errno text>", carrying ErrNoSpace when `err` is a want of room.
Error PathError(std::string_view op, std::string_view path, int err);

// Paths are cleaned with orvel::CleanPath (common/path.h).
// `a` and `b` joined with "/" and cleaned; an empty element is left out.
std::string JoinPath(std::string_view a, std::string_view b);
// All but the last element of `path`, cleaned ("a/b" -> "a", "b" -> ".").
std::string DirPath(std::string_view path);

// How a file or directory made here gets its mode.
enum class ModeRule {
  kExact,         // `mode` exactly, whatever the umask
  kMasked,        // `mode` before the umask, as open(2) and mkdir(2) apply it
  kKeepExisting,  // a replaced file keeps the mode it had; a new one is kMasked
};

// Writes all of `text` to `fd` in as few write calls as the kernel allows; 0 or the errno
// of the failed write.
[[nodiscard]] int WriteAll(int fd, std::string_view text);

// Creates `path` and its missing parents with `mode` (kMasked: before the umask); an
// existing directory (or a link to one) is kept as it is. Fails with "mkdir <path>: ..."
// naming the element that failed ("not a directory" when something else is in the way).
[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode, ModeRule rule = ModeRule::kMasked);

// Replaces `path` with `data` in one step: the data goes to a fresh temporary file in the
// same directory, is flushed to storage and renamed over `path`, and the directory is
// flushed, so a reader sees the old or the new content and a crash or power cut leaves no
// half-written file. The mode follows `rule` (by default exactly `mode`). A link at
// `path` is replaced, not followed. Concurrent writers of one path do not disturb each
// other; the last rename wins. Errors name `path` and the step ("open", "chmod",
// "write", "sync", "close", "rename": "open <path>: permission denied"); a failure
// leaves no temporary file behind.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                                     ModeRule rule = ModeRule::kExact);

// One file of WriteFilesAtomic.
struct FileContent {
  std::string path;
  std::string_view data;
  mode_t mode;
  ModeRule rule = ModeRule::kExact;
};

// Replaces files that belong together (a key and its certificate): each is written to
// its temporary file and flushed first, and only when all are written are they renamed
// into place in the order given, then their directories flushed. A failure while writing
// leaves every path as it was; a failed rename (which on one file system only a
// concurrent removal of the directory causes) leaves the earlier ones renamed.
//
//   WriteFilesAtomic({{.path = key, .data = pem_key, .mode = 0600},
//                     {.path = crt, .data = pem_crt, .mode = 0644}});  // key first
[[nodiscard]] Status WriteFilesAtomic(const std::vector<FileContent>& files);

}  // namespace orvel
