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

namespace {

using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// Owner and group names of the packed files, looked up once per id for one archive.
class NameCache {
 public:
  const std::string& User(uid_t uid) {
    auto it = users_.find(uid);
    if (it != users_.end()) return it->second;
    std::string name;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) name = found->pw_name;
    return users_.emplace(uid, std::move(name)).first->second;
  }
  const std::string& Group(gid_t gid) {
    auto it = groups_.find(gid);
    if (it != groups_.end()) return it->second;
    std::string name;
    std::vector<char> buf(16384);
    struct group gr {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) name = found->gr_name;
    return groups_.emplace(gid, std::move(name)).first->second;
  }

 private:
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// A libarchive writer whose bytes go to a Writer.
class ArchiveWriter {
 public:
  explicit ArchiveWriter(const Writer& out) : out_(out) {}
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  ~ArchiveWriter() {
    if (a_ == nullptr) return;
    // An archive that failed is closed into the void: an end marker on the output
    // would make a cut archive look whole to its reader, and only a close releases
    // the compressor's state.
    if (!closed_) {
      discard_ = true;
      archive_write_close(a_);
    }
    archive_write_free(a_);
  }

  Status Open(bool gzip) {
    a_ = archive_write_new();
    if (a_ == nullptr) return Fail(Error::New("archive: out of memory"));
    // ustar headers, with PAX records only where a field does not fit.
    if (archive_write_set_format_pax_restricted(a_) != ARCHIVE_OK) return Fail(LastError());
    if (gzip && archive_write_add_filter_gzip(a_) < ARCHIVE_WARN) return Fail(LastError());
    // Unblocked: bytes reach the output as they are made, with no padding to 10 KiB
    // records, and an output failure shows at the write that met it.
    archive_write_set_bytes_per_block(a_, 0);
    if (archive_write_open(a_, this, nullptr, &ArchiveWriter::WriteCallback, nullptr) != ARCHIVE_OK) {
      return Fail(LastError());
    }
    return {};
  }

  Status Close() {
    closed_ = true;
    if (archive_write_close(a_) != ARCHIVE_OK) return Fail(LastError());
    return {};
  }

  // The header of `path` under `name`, from its metadata `st`.
  EntryPtr Entry(const std::string& name, const struct stat& st) {
    EntryPtr e(archive_entry_new(), &archive_entry_free);
    archive_entry_copy_stat(e.get(), &st);
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, 0);
    archive_entry_unset_atime(e.get());
    archive_entry_unset_ctime(e.get());
    archive_entry_unset_birthtime(e.get());
    archive_entry_set_nlink(e.get(), 1);
    archive_entry_copy_pathname(e.get(), name.c_str());
    archive_entry_copy_uname(e.get(), names_.User(st.st_uid).c_str());
    archive_entry_copy_gname(e.get(), names_.Group(st.st_gid).c_str());
    if (!S_ISREG(st.st_mode)) archive_entry_set_size(e.get(), 0);
    return e;
  }

  Status WriteHeader(archive_entry* e) {
    int rc = archive_write_header(a_, e);
    if (rc == ARCHIVE_FATAL) fatal_ = true;
    // A warning means a name kept its bytes without a charset conversion.
    if (rc < ARCHIVE_WARN) return Fail(LastError());
    return {};
  }

  // Writes the next `size` bytes of the open file `fd` as the body (hexadecimal text
  // when `hex`); the file must hold exactly that many.
  Status WriteBody(int fd, const std::string& path, int64_t size, bool hex) {
    std::vector<char> buf(kChunk);
    int64_t left = size;
    while (left > 0) {
      ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<int64_t>(left, kChunk)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", path, errno));
      }
      if (n == 0) return Fail(Errorf("archive/tar: missed writing {} bytes", hex ? 2 * left : left));
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      std::string encoded;
      if (hex) {
        encoded = EncodeToString(chunk);
        chunk = encoded;
      }
      if (Status s = WriteData(chunk); !s) return s;
      left -= n;
    }
    // A file that grew since its size was taken would be cut short without a word.
    char extra;
    ssize_t n;
    do {
      n = ::read(fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return Fail(Error::New("archive/tar: write too long"));
    return {};
  }

  // Writes `size` zero bytes as the body, standing for a file's content whose length
  // alone matters.
  Status WriteZeros(int64_t size) {
    static const std::vector<char> zeros(kChunk);
    for (int64_t left = size; left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<int64_t>(left, kChunk));
      if (Status s = WriteData(std::string_view(zeros.data(), n)); !s) return s;
      left -= static_cast<int64_t>(n);
    }
    return {};
  }

  bool fatal() const { return fatal_; }

 private:
  Status WriteData(std::string_view data) {
    while (!data.empty()) {
      la_ssize_t n = archive_write_data(a_, data.data(), data.size());
      if (n < 0) {
        fatal_ = fatal_ || n == ARCHIVE_FATAL;
        return Fail(LastError());
      }
      if (n == 0) return Fail(Error::New("archive/tar: write too long"));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // The output's own failure when there was one, else libarchive's account.
  Error LastError() const {
    if (out_error_) return *out_error_;
    const char* text = a_ ? archive_error_string(a_) : nullptr;
    return Error::New(text ? text : "archive write failed");
  }

  static la_ssize_t WriteCallback(archive* a, void* client, const void* buf, size_t n) {
    auto* self = static_cast<ArchiveWriter*>(client);
    if (self->discard_) return static_cast<la_ssize_t>(n);
    Status s = self->out_(std::string_view(static_cast<const char*>(buf), n));
    if (!s) {
      self->out_error_ = s.error();
      self->fatal_ = true;
      archive_set_error(a, EIO, "%s", s.error().message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  const Writer& out_;
  archive* a_ = nullptr;
  bool closed_ = false;
  bool discard_ = false;  // bytes after a failure go nowhere
  bool fatal_ = false;
  std::optional<Error> out_error_;
  NameCache names_;
};

// The entry name of `path`: every `prefix` removed, then one leading "/".
std::string EntryName(std::string_view path, std::string_view prefix) {
  std::string name;
  if (prefix.empty()) {
    name = path;
  } else {
    std::size_t pos = 0;
    for (std::size_t hit; (hit = path.find(prefix, pos)) != std::string_view::npos; pos = hit + prefix.size()) {
      name.append(path.substr(pos, hit - pos));
    }
    name.append(path.substr(pos));
  }
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  return name;
}

// The names in directory `dir`, in byte order, without "." and "..".
Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", dir, errno));
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

using VisitFunc = std::function<Status(const std::string& path, const struct stat& st)>;

// Visits `root` and, when it is a directory, everything below it: each directory before
// its contents, names in byte order, links not followed. The first error ends the walk.
Status Walk(const std::string& root, const VisitFunc& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return Fail(PathError("lstat", root, errno));
  if (!S_ISDIR(st.st_mode)) return visit(root, st);
  Result<std::vector<std::string>> names = ReadDirNames(root);
  if (!names) return Fail(names.error());
  if (Status s = visit(root, st); !s) return s;
  for (const std::string& name : *names) {
    if (Status s = Walk(JoinPath(root, name), visit); !s) return s;
  }
  return {};
}

// Adds one walked path to a Tar archive; with `count_only` a file's body is zeros of its
// size, its content never read.
Status AddPath(ArchiveWriter& w, const std::string& path, const struct stat& st, const TarSource& src,
               bool hex, bool count_only) {
  std::string name = EntryName(path, src.IgnorePrefix);
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    target.resize(static_cast<std::size_t>(n));
    EntryPtr e = w.Entry(name, st);
    archive_entry_copy_symlink(e.get(), target.c_str());
    return w.WriteHeader(e.get());
  }
  if (S_ISDIR(st.st_mode)) {
    // The directory that the prefix removes entirely has no entry of its own.
    if (name.empty()) return {};
    EntryPtr e = w.Entry(name, st);
    return w.WriteHeader(e.get());
  }
  if (!S_ISREG(st.st_mode)) return {};

  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  EntryPtr e = w.Entry(name, st);
  if (hex) archive_entry_set_size(e.get(), 2 * st.st_size);
  if (Status s = w.WriteHeader(e.get()); !s) return s;
  if (count_only) return w.WriteZeros(hex ? 2 * st.st_size : st.st_size);
  return w.WriteBody(fd.get(), path, st.st_size, hex);
}

// Packs one path into a ToTarGZWriter archive.
Status PackPath(ArchiveWriter& w, const std::string& path, const struct stat& st, const TarSource& src,
                bool hex) {
  std::string name = EntryName(path, src.IgnorePrefix);
  EntryPtr e = w.Entry(name, st);
  UniqueFd fd;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      Error cause = PathError("readlink", path, errno);
      return Fail(Wrap(cause, "read symlinks failed: {}", cause));
    }
    target.resize(static_cast<std::size_t>(n));
    archive_entry_copy_symlink(e.get(), target.c_str());
  } else if (S_ISREG(st.st_mode)) {
    fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      Error cause = PathError("open", path, errno);
      return Fail(Wrap(cause, "open files failed: {}", cause));
    }
    if (hex) archive_entry_set_size(e.get(), 2 * st.st_size);
  }
  // Directories, devices and pipes are headers only: a pipe or device is never opened,
  // since reading one could wait forever.
  if (Status s = w.WriteHeader(e.get()); !s) return Fail(Wrap(s.error(), "pack failed: {}", s.error()));
  if (fd.valid()) {
    if (Status s = w.WriteBody(fd.get(), path, st.st_size, hex); !s) {
      return Fail(Wrap(s.error(), "create failed: {}", s.error()));
    }
  }
  return {};
}

}  // namespace

Writer FdWriter(int fd, std::string name) {
  return [fd, name = std::move(name)](std::string_view data) -> Status {
    if (int err = WriteAll(fd, data); err != 0) return Fail(PathError("write", name, err));
    return {};
  };
}

namespace {

Status PackTar(const Writer& out, const std::vector<TarSource>& sources, bool gzip, bool hex, bool count_only) {
  ArchiveWriter w(out);
  if (Status s = w.Open(gzip); !s) return s;
  for (const TarSource& src : sources) {
    struct stat st {};
    if (::stat(src.Name.c_str(), &st) != 0) return Fail(PathError("stat", src.Name, errno));
    if (S_ISDIR(st.st_mode)) {
      Status s = Walk(src.Name, [&](const std::string& path, const struct stat& lst) {
        return AddPath(w, path, lst, src, hex, count_only);
      });
      if (!s) return s;
    } else if (S_ISREG(st.st_mode)) {
      if (Status s = AddPath(w, src.Name, st, src, hex, count_only); !s) return s;
    }
  }
  return w.Close();
}

}  // namespace

Status Tar(const Writer& out, const std::vector<TarSource>& sources, bool gzip, bool hex) {
  return PackTar(out, sources, gzip, hex, /*count_only=*/false);
}

Result<uint64_t> TarSize(const std::vector<TarSource>& sources, bool hex) {
  uint64_t size = 0;
  const Writer count = [&size](std::string_view data) -> Status {
    size += data.size();
    return {};
  };
  if (Status s = PackTar(count, sources, /*gzip=*/false, hex, /*count_only=*/true); !s) return Fail(s.error());
  return size;
}

Status ToTarGZWriter(const std::vector<TarSource>& sources, const Writer& out, bool hex) {
  ArchiveWriter w(out);
  if (Status s = w.Open(true); !s) return s;
  for (const TarSource& src : sources) {
    struct stat st {};
    if (::stat(src.Name.c_str(), &st) != 0) {
      Error cause = PathError("stat", src.Name, errno);
      return Fail(Wrap(cause, "failed to get file info: {}", cause));
    }
    if (S_ISDIR(st.st_mode)) {
      Result<std::vector<std::string>> names = ReadDirNames(src.Name);
      if (!names) return Fail(names.error());
      for (const std::string& name : *names) {
        Status s = Walk(JoinPath(src.Name, name), [&](const std::string& path, const struct stat& lst) {
          return PackPath(w, path, lst, src, hex);
        });
        // What can't be packed is left out; an output that failed ends the archive.
        if (!s && w.fatal()) return s;
      }
    } else {
      Status s = PackPath(w, src.Name, st, src, hex);
      if (!s && w.fatal()) return s;
    }
  }
  return w.Close();
}

}  // namespace orvel::tar
