/*
 * Reads the start of a tar stream to tell gzip from plain tar, and walks its entries one by one
 * through libarchive. PeekMagic takes the leading bytes and seeks back to the start where the
 * input allows it; IsGzip judges the result. TarReader hides the archive behind Impl: Open hands
 * out a reader only after the archive opened, Next moves to an entry, and ReadAll takes that
 * entry's body.
 */
#include "common/tar/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/path.h"
#include "common/tar/encode.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "common/tar/archive_internal.h"

namespace orvel::tar {

namespace archive_internal {

Result<Peeked> PeekMagic(int fd) {
  Peeked p;
  while (p.count < sizeof p.bytes) {
    ssize_t n = ::read(fd, p.bytes + p.count, sizeof p.bytes - p.count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read: {}", ErrnoText(errno)));
    }
    if (n == 0) break;
    p.count += static_cast<std::size_t>(n);
  }
  // A pipe reports ESPIPE. That is no error, but rewound stays false, which tells the caller that
  // the peeked bytes are gone from the descriptor.
  if (::lseek(fd, 0, SEEK_SET) == 0) {
    p.rewound = true;
  } else if (errno != ESPIPE) {
    return Fail(Errorf("seek: {}", ErrnoText(errno)));
  }
  return p;
}

bool IsGzipMagic(const Peeked& p) { return p.count == 2 && p.bytes[0] == 0x1f && p.bytes[1] == 0x8b; }

int TypeByte(archive_entry* e) {
  // A hard link entry can also carry a regular file type, so this test has to precede the switch.
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return 0;
  }
}

// Leading slashes go first, so "/../x" is judged as "../x" and gives nullopt, while "/abs" gives
// {"abs"}. An empty list means the root itself, not a refusal.
std::optional<std::vector<std::string>> ElementsBelow(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string clean = CleanPath(name);
  std::vector<std::string> elems;
  if (clean == ".") return elems;
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = clean.find('/', pos);
    elems.push_back(clean.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // After cleaning, ".." can only lead the name.
  if (elems.front() == "..") return std::nullopt;
  return elems;
}

}  // namespace archive_internal

struct TarReader::Impl {
  explicit Impl(int fd) : reader(fd, Peeked{.rewound = true}) {}
  archive_internal::ArchiveReader reader;
};

TarReader::TarReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
TarReader::~TarReader() = default;

Result<std::unique_ptr<TarReader>> TarReader::Open(int input, bool gzip) {
  auto impl = std::make_unique<Impl>(input);
  if (Status s = impl->reader.Open(gzip); !s) return Fail(s.error());
  return std::unique_ptr<TarReader>(new TarReader(std::move(impl)));
}

Result<std::optional<TarHeader>> TarReader::Next() {
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(impl_->reader.get(), &e);
  if (rc == ARCHIVE_EOF) return std::optional<TarHeader>();
  // ARCHIVE_WARN still delivers a usable entry, so it is not treated as a failure.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(impl_->reader.LastError());
  const char* name = archive_entry_pathname(e);
  return TarHeader{.Name = name ? name : "", .Typeflag = TypeByte(e), .Size = archive_entry_size(e)};
}

Result<std::string> TarReader::ReadAll(std::size_t max) {
  std::string body;
  std::vector<char> buf(kChunk);
  for (;;) {
    la_ssize_t n = archive_read_data(impl_->reader.get(), buf.data(), buf.size());
    if (n < 0) return Fail(impl_->reader.LastError());
    if (n == 0) return body;
    // Checked before appending and against delivered bytes, not the declared size; a body of
    // exactly max bytes passes.
    if (body.size() + static_cast<std::size_t>(n) > max) return Fail(Errorf("entry larger than {} bytes", max));
    body.append(buf.data(), static_cast<std::size_t>(n));
  }
}

Result<bool> IsGzip(int input) {
  Result<Peeked> p = PeekMagic(input);
  if (!p) return Fail(p.error());
  if (p->count < 2) return Fail(Error::New(p->count == 0 ? "EOF" : "unexpected EOF"));
  return IsGzipMagic(*p);
}

}  // namespace orvel::tar
