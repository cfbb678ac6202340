// Tar and tar.gz archives of the daemon's files: packing files and directories for
// downloads and exports, and extracting uploaded archives into a directory without
// ever writing outside it.
//
//   // Pack /var/log/orvel-edge/export as "export/..." into an open file:
//   Status s = file::Tar(file::FdWriter(fd, path),
//                        {{.Name = "/var/log/orvel-edge/export", .IgnorePrefix = "/var/log/orvel-edge/"}},
//                        /*gzip=*/true, /*hex=*/false);
//
//   // Extract an upload (plain or gzip-compressed) into a fresh directory, at most 1 GiB:
//   Status u = file::Untar(upload_fd, work_dir, /*hex=*/false, int64_t{1} << 30);
//
// Bodies stream through a fixed buffer in both directions, so a large file costs no
// more memory than a small one. Extraction refuses entries that climb out of the
// target, that pass through a symbolic link (one already there or made by an earlier
// entry), hard links and device or pipe entries; it creates files without following
// links and without set-user-ID or set-group-ID bits, and the size limit holds against
// the bytes actually written as well as the sizes the headers declare. A failure leaves
// what was written so far; callers extract into fresh directories.
//
// The functions keep no state and may be called from any number of threads at once
// (each call on its own output or input).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvel::edge::file {

// One input of an archive. Entry names are the packed paths with every occurrence of
// `IgnorePrefix` removed, then one leading "/" removed.
struct TarSource {
  std::string Name;          // a file or directory to pack
  std::string IgnorePrefix;  // removed from the entry names of this source
};

// Receives an archive's bytes in order; an error stops the archive and is returned.
using Writer = std::function<Status(std::string_view data)>;

// A Writer onto an open descriptor; `name` names it in errors ("write <name>: ...").
Writer FdWriter(int fd, std::string name);

// Writes a tar stream (gzip-compressed with `gzip`) of `sources` to `out`: a directory
// with all its contents, directory first, in lexical order, links not followed; a file
// (also through a link) with its content; other kinds skipped. With `hex`, file bodies
// are stored as hexadecimal text. The first failure is returned and the stream is left
// unfinished.
[[nodiscard]] Status Tar(const Writer& out, const std::vector<TarSource>& sources, bool gzip, bool hex);

// Writes a tar.gz stream of `sources` to `out`, best effort: the contents of a directory
// source (not the directory itself), or the source itself. A source that can't be
// examined fails with "failed to get file info: ..."; an entry that can't be read is
// left out, but a failure of `out` ends the archive and is returned.
[[nodiscard]] Status ToTarGZWriter(const std::vector<TarSource>& sources, const Writer& out, bool hex);

// Extracts the tar or tar.gz stream read from `input` (gzip recognised by its first two
// bytes) into `target`, which is created when missing. Regular files, directories and
// symbolic links only; with `hex` file bodies are decoded from hexadecimal text;
// `max_size` > 0 limits the total size of the files. `input` need not be seekable.
[[nodiscard]] Status Untar(int input, const std::string& target, bool hex, int64_t max_size);

// Whether `input` starts with the gzip magic bytes 0x1f 0x8b. A seekable input is moved
// back to its start; from a pipe the two bytes are consumed. Less than two bytes fail
// ("EOF", "unexpected EOF").
[[nodiscard]] Result<bool> IsGzip(int input);

}  // namespace orvel::edge::file
