// What the archive files of this folder share and nobody else sees: the body chunk,
// the magic peek of an input, the libarchive reader over a descriptor or a Reader, and
// the reading of an entry's type and name. Packing (archive_pack.cpp), reading entry by
// entry (archive_read.cpp), extraction (archive_extract.cpp) and the upload checker
// (archive_check.cpp) are built on it.
//
// Thread safety: as archive.h: one reader belongs to one thread.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/tar/archive.h"
#include "common/text_forms.h"

// Named rather than file-local: TarReader::Impl holds a reader, and a member of the
// exported TarReader may not hold a type of an anonymous namespace (g++ reports that
// once the files are compiled as one, as a unity build does).
namespace orvel::tar::archive_internal {

// Every body moves through one buffer of this size, whatever the file's size.
inline constexpr std::size_t kChunk = 64 * 1024;

// The first bytes of an input, read once: for a seekable input moved back to the start,
// for a pipe kept to be handed to the reader first.
struct Peeked {
  unsigned char bytes[2] = {0, 0};
  std::size_t count = 0;
  bool rewound = false;
};

// Reads the first two bytes of `fd` and moves back to the start when it can.
Result<Peeked> PeekMagic(int fd);
bool IsGzipMagic(const Peeked& p);

// The tar type byte of an entry, as its header gave it.
int TypeByte(archive_entry* e);

// The elements of an entry name below the target: a leading "/" dropped, cleaned;
// nullopt when the name climbs out of the target.
std::optional<std::vector<std::string>> ElementsBelow(std::string_view name);
// A libarchive reader over a descriptor or a Reader, with the bytes already peeked
// handed out first.
class ArchiveReader {
 public:
  ArchiveReader(int fd, const Peeked& peeked) : fd_(fd), buf_(kChunk) {
    if (!peeked.rewound) prefix_.assign(reinterpret_cast<const char*>(peeked.bytes), peeked.count);
  }
  ArchiveReader(const Reader& input, std::string peeked) : input_(&input), buf_(kChunk), prefix_(std::move(peeked)) {}
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader() {
    if (a_ != nullptr) archive_read_free(a_);
  }

  // With `allow_empty`, a stream of no bytes reads as an archive of no entries.
  Status Open(bool gzip, bool allow_empty = false) {
    a_ = archive_read_new();
    if (a_ == nullptr) return Fail(Error::New("archive: out of memory"));
    archive_read_support_format_tar(a_);
    if (allow_empty) archive_read_support_format_empty(a_);
    if (gzip && archive_read_support_filter_gzip(a_) < ARCHIVE_WARN) return Fail(LastError());
    if (archive_read_open(a_, this, nullptr, &ArchiveReader::ReadCallback, nullptr) != ARCHIVE_OK) {
      return Fail(LastError());
    }
    return {};
  }

  archive* get() const { return a_; }

  // The input's own failure when it had one, else libarchive's account.
  Error LastError() const {
    if (in_error_) return *in_error_;
    const char* text = a_ ? archive_error_string(a_) : nullptr;
    return Error::New(text ? text : "archive read failed");
  }

 private:
  static la_ssize_t ReadCallback(archive* a, void* client, const void** out) {
    auto* self = static_cast<ArchiveReader*>(client);
    if (!self->prefix_.empty()) {
      self->handed_ = std::move(self->prefix_);
      self->prefix_.clear();
      *out = self->handed_.data();
      return static_cast<la_ssize_t>(self->handed_.size());
    }
    if (self->input_ != nullptr) {
      Result<std::size_t> n = (*self->input_)(self->buf_.data(), self->buf_.size());
      if (n) {
        *out = self->buf_.data();
        return static_cast<la_ssize_t>(std::min(*n, self->buf_.size()));
      }
      self->in_error_ = n.error();
      archive_set_error(a, EIO, "%s", n.error().message().c_str());
      return -1;
    }
    for (;;) {
      ssize_t n = ::read(self->fd_, self->buf_.data(), self->buf_.size());
      if (n >= 0) {
        *out = self->buf_.data();
        return n;
      }
      if (errno == EINTR) continue;
      self->in_error_ = Errorf("read: {}", ErrnoText(errno));
      archive_set_error(a, errno, "%s", self->in_error_->message().c_str());
      return -1;
    }
  }

  int fd_ = -1;
  const Reader* input_ = nullptr;  // set: read from it rather than fd_
  archive* a_ = nullptr;
  std::vector<char> buf_;
  std::string prefix_;
  std::string handed_;
  std::optional<Error> in_error_;
};

}  // namespace orvel::tar::archive_internal

namespace orvel::tar {
using archive_internal::ArchiveReader;
using archive_internal::ElementsBelow;
using archive_internal::IsGzipMagic;
using archive_internal::kChunk;
using archive_internal::Peeked;
using archive_internal::PeekMagic;
using archive_internal::TypeByte;
}  // namespace orvel::tar
