/*
 * Reads, copies and examines files through POSIX calls, holding each descriptor in a UniqueFd so
 * that early returns release it. ReadFile only turns the missing-file result of ReadFileIfExists
 * into an error, and CopyDirFile prepares the directory before CopyFile does the work. Failed
 * reads and copies come back as errors that name the step and the path.
 */
#include "orvel-edge/internal/file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/path.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"

namespace orvel::edge::file {
namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

// Copies from the current offset of `in` until read returns 0; both descriptors stay open for the
// caller. A 150 KiB file passes as 64, 64 and 22 KiB, and an empty one writes nothing.
Status CopyContent(int in, const std::string& src, int out, const std::string& dst) {
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", src, errno));
    }
    if (n == 0) return {};
    if (int err = WriteAll(out, {buf.data(), static_cast<std::size_t>(n)}); err != 0) {
      return Fail(PathError("write", dst, err));
    }
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  auto data = ReadFileIfExists(path, max_bytes);
  if (!data) return Fail(data.error());
  if (!*data) return Fail(PathError("open", path, ENOENT));
  return std::move(**data);
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(PathError("open", path, errno));
  }
  std::string data;
  char buf[8192];
  // The request shrinks near the limit: with max_bytes 10000 it asks for 8192, then at most 1808
  // bytes. Reaching the limit ends the loop without an error, so a result of exactly max_bytes may
  // be a cut file.
  while (data.size() < max_bytes) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max_bytes - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

Status CopyFile(const std::string& src, const std::string& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(PathError("open", src, errno));
  struct stat src_st {};
  if (::fstat(in.get(), &src_st) != 0) return Fail(PathError("stat", src, errno));

  // Truncating the destination would destroy the source when both are one file.
  struct stat dst_st {};
  if (::stat(dst.c_str(), &dst_st) == 0 && dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino) {
    return Fail(Errorf("{} and {} are the same file", src, dst));
  }

  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out.valid()) return Fail(PathError("open", dst, errno));

  Status result = CopyContent(in.get(), src, out.get(), dst);
  if (result && ::fsync(out.get()) != 0) result = Fail(PathError("sync", dst, errno));
  // Set after the content, because writing can clear set-user-ID and set-group-ID bits, and with
  // fchmod because the umask would trim a mode given to open.
  if (result && ::fchmod(out.get(), src_st.st_mode & 07777) != 0) result = Fail(PathError("chmod", dst, errno));
  if (int err = out.Close(); err != 0) result = Fail(PathError("close", dst, err));
  return result;
}

Status CopyDirFile(const std::string& src, const std::string& dst) {
  std::string dir = DirPath(dst);
  struct stat st {};
  // Only a missing directory is created; other trouble, such as a file in its place, is left for
  // the open in CopyFile to report.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (Status s = MkdirAll(dir, 0755); !s) return s;
  }
  return CopyFile(src, dst);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

Result<uint64_t> GetAvailableSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return Fail(Error::New(ErrnoText(errno)));
  // f_bavail counts units of f_frsize; both are widened first so that the product is computed in
  // 64 bits.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

}  // namespace orvel::edge::file
