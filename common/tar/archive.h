// Tar and tar.gz archives of the daemon's files: packing files and directories for
// downloads and exports, and extracting uploaded archives into a directory without
// ever writing outside it.
//
//   // Pack /var/log/orvel-edge/export as "export/..." into an open file:
//   Status s = tar::Tar(tar::FdWriter(fd, path),
//                      {{.Name = "/var/log/orvel-edge/export", .IgnorePrefix = "/var/log/orvel-edge/"}},
//                      /*gzip=*/true, /*hex=*/false);
//
//   // The length of a plain tar stream before it is written (a download's Content-Length):
//   Result<uint64_t> n = tar::TarSize(sources, /*hex=*/false);
//
//   // Extract an upload (plain or gzip-compressed) into a fresh directory, at most 1 GiB:
//   Status u = tar::Untar(upload_fd, work_dir, /*hex=*/false, int64_t{1} << 30);
//
//   // Unpack a download as it arrives, gzip as the caller tells, hard links read past:
//   Status d = tar::Untar(body_reader, /*gzip=*/true, dir,
//                         {.links = tar::LinkPolicy::kInside, .skip_unsupported = true});
//
// Bodies stream through a fixed buffer in both directions, so a large file costs no
// more memory than a small one. Extraction refuses entries that climb out of the
// target, that pass through a symbolic link (one already there or made by an earlier
// entry; or, by choice, only those that lead out of the target), and hard links and
// device or pipe entries (or, by choice, reads past them); it creates files without
// following links and without set-user-ID or set-group-ID bits, and the size limit holds
// against the bytes actually written as well as the sizes the headers declare. Callers
// may add their own check of entry names and word each step's failures. A failure
// leaves what was written so far; callers extract into fresh directories.
//
// The functions keep no state and may be called from any number of threads at once
// (each call on its own output or input).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orvel::tar {

// Carried by the extraction's refusals of an archive's content ("illegal file path:
// ...", "unsupported type: ...", "uncompressed size exceeds max size: ..."): the
// uploader's fault, answered 400, unlike a failing disk.
inline const Error ErrArchiveRefused = Error::New("archive refused");

// `err` with the extraction directory `target` taken out of its message ("illegal file
// path: ../x" rather than the directory's absolute path), its causes kept: for answers,
// which never name the daemon's own directories.
[[nodiscard]] Error WithoutTarget(const Error& err, const std::string& target);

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

// The number of bytes that Tar(out, sources, /*gzip=*/false, hex) writes for `sources` as
// they are now, found without reading a body: every header as Tar makes it, each file's
// body counted at its present size. Each file is opened, so that what Tar could not read
// fails here, with Tar's own errors. A file that changes size afterwards makes Tar write
// another amount.
[[nodiscard]] Result<uint64_t> TarSize(const std::vector<TarSource>& sources, bool hex);

// Writes a tar.gz stream of `sources` to `out`, best effort: the contents of a directory
// source (not the directory itself), or the source itself. A source that can't be
// examined fails with "failed to get file info: ..."; an entry that can't be read is
// left out, but a failure of `out` ends the archive and is returned.
[[nodiscard]] Status ToTarGZWriter(const std::vector<TarSource>& sources, const Writer& out, bool hex);

// What an extraction does with entries whose path passes through a symbolic link.
enum class LinkPolicy {
  // Refused ("illegal file path: ..."), whether the link is in the archive or was
  // already in the target.
  kRefuse,
  // Followed while the path stays inside the target: links are made as written (even
  // ones pointing out, which are harmless until used), and an entry whose path, every
  // link on it resolved, leads out of the target is refused ("illegal file path: ...").
  // For archives whose links are part of their content, such as installed software.
  kInside,
};

// The steps of an extraction whose failures a caller may word in its own terms.
enum class UntarStep {
  kOpen,        // the stream's start and every entry header
  kGzip,        // the gzip header, when the caller said the stream is compressed
  kName,        // an entry name that the caller's check refused
  kOutside,     // an entry name leading out of the target (or whose links can't be resolved)
  kParent,      // creating a missing parent directory of a file
  kLinkParent,  // creating a missing parent directory of a symbolic link
  kDir,         // creating a directory entry
  kFile,        // creating a file
  kWrite,       // reading a file's body from the archive or writing it
  kTooLarge,    // the files together passing the size limit
  kSymlink,     // creating a symbolic link
};

// Gives the error returned for a failure at `step` of the entry `name` ("" for the
// stream's own steps), whose path below the target is `path`; `cause` is what the
// extraction would return by itself.
using UntarErrorHook =
    std::function<Error(UntarStep step, std::string_view name, const std::string& path, const Error& cause)>;

struct UntarOptions {
  bool hex = false;        // file bodies are hexadecimal text
  int64_t max_size = 0;    // > 0: limit on the total size of the files
  LinkPolicy links = LinkPolicy::kRefuse;
  // Hard links, devices, pipes and sockets are read past rather than refused.
  bool skip_unsupported = false;
  // 0: a file or link whose parent directory is missing fails. Else missing parents are
  // created with this mode (before the umask).
  mode_t parent_mode = 0;
  // Directory entries are made with their own permission bits (before the umask)
  // rather than 0755.
  bool entry_dir_modes = false;
  // Checked on every entry name before anything else; its error fails the entry (step
  // kName).
  std::function<Status(std::string_view name)> check_name{};
  // Set: every failure of the steps above is worded by it.
  UntarErrorHook on_error{};
};

// A source of archive bytes: fills up to `n` bytes of `buf` and gives how many; 0 at the
// end of the stream.
using Reader = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

// Extracts the tar or tar.gz stream read from `input` (gzip recognised by its first two
// bytes) into `target`, which is created when missing. Regular files, directories and
// symbolic links only. `input` need not be seekable.
[[nodiscard]] Status Untar(int input, const std::string& target, const UntarOptions& opts);
// Untar with symbolic links refused.
[[nodiscard]] Status Untar(int input, const std::string& target, bool hex, int64_t max_size);
// Untar of the stream that `input` gives, such as a body as it arrives: gzip-compressed
// when the caller says so (a stream that then lacks the gzip header fails, step kGzip:
// "EOF", "unexpected EOF", "gzip: invalid header"); an empty plain stream is an archive
// with no entries. A failure of `input` is returned as it is.
[[nodiscard]] Status Untar(const Reader& input, bool gzip, const std::string& target, const UntarOptions& opts);

// One regular file that an extraction would write: its path below the target (joined
// and cleaned, as errors name it) and its declared size.
struct PlannedFile {
  std::string path;
  int64_t size = 0;
};

// Reads the tar or tar.gz stream from `input` to its end as Untar would extract it into
// `target`, and writes nothing: every entry's name and type, the links that earlier
// entries make (and those already in `target`), and every body read through, so that a
// cut or damaged stream fails here. Errors are Untar's own ("illegal file path: ...",
// "unsupported type: ...", "open <path>: not a directory", the reader's). On success,
// the regular files in archive order (a name given twice is listed twice, as Untar's
// size limit counts it).
[[nodiscard]] Result<std::vector<PlannedFile>> CheckUntar(int input, const std::string& target);

// One entry header of a tar stream.
struct TarHeader {
  std::string Name;
  int Typeflag = 0;  // the tar type byte ('0' file, '2' symbolic link, '5' directory, ...)
  int64_t Size = 0;
};

// Reads a tar stream entry by entry, from a descriptor that it does not own:
//
//   auto r = TarReader::Open(fd, /*gzip=*/true);
//   if (!r) ...;
//   for (;;) {
//     auto h = (*r)->Next();               // nullopt at the end of the archive
//     if (!h) ...; if (!*h) break;
//     if ((*h)->Name == "info") auto body = (*r)->ReadAll(1 << 20);
//   }
//
// One thread at a time.
class TarReader {
 public:
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // A reader of `input` from its present offset; with `gzip` the stream is
  // decompressed first. Fails when the stream's start does not read.
  [[nodiscard]] static Result<std::unique_ptr<TarReader>> Open(int input, bool gzip);
  // The next entry's header; nullopt at the end of the archive.
  [[nodiscard]] Result<std::optional<TarHeader>> Next();
  // The body of the entry Next gave last, whole; more than `max` bytes fail with
  // "entry larger than <max> bytes".
  [[nodiscard]] Result<std::string> ReadAll(std::size_t max);

 private:
  struct Impl;
  explicit TarReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether `input` starts with the gzip magic bytes 0x1f 0x8b. A seekable input is moved
// back to its start; from a pipe the two bytes are consumed. Less than two bytes fail
// ("EOF", "unexpected EOF").
[[nodiscard]] Result<bool> IsGzip(int input);

}  // namespace orvel::tar
