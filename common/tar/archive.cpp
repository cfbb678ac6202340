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

namespace orvel::tar {
namespace {

// Every body moves through one buffer of this size, whatever the file's size.
constexpr std::size_t kChunk = 64 * 1024;

using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// ---------------------------------------------------------------------------------
// Writing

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

// Adds one walked path to a Tar archive.
Status AddPath(ArchiveWriter& w, const std::string& path, const struct stat& st, const TarSource& src,
               bool hex) {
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

// ---------------------------------------------------------------------------------
// Reading

// The first bytes of an input, read once: for a seekable input moved back to the start,
// for a pipe kept to be handed to the reader first.
struct Peeked {
  unsigned char bytes[2] = {0, 0};
  std::size_t count = 0;
  bool rewound = false;
};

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
  if (::lseek(fd, 0, SEEK_SET) == 0) {
    p.rewound = true;
  } else if (errno != ESPIPE) {
    return Fail(Errorf("seek: {}", ErrnoText(errno)));
  }
  return p;
}

bool IsGzipMagic(const Peeked& p) { return p.count == 2 && p.bytes[0] == 0x1f && p.bytes[1] == 0x8b; }

}  // namespace

// Named rather than file-local: TarReader::Impl holds one, and a member of the exported
// TarReader may not hold a type of this file's anonymous namespace (g++ reports that
// once the file is compiled as part of a larger one, as a unity build does).
namespace archive_internal {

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

}  // namespace archive_internal

namespace {

// The tar type byte of an entry, as its header gave it.
int TypeByte(archive_entry* e) {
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

// The elements of an entry name below the target: a leading "/" dropped, cleaned;
// nullopt when the name climbs out of the target.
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

// The extraction of one archive into the directory open as `root_`. Every file is
// reached element by element from that descriptor without following links, so an entry
// can't write outside the target even if a link appears meanwhile.
class Extractor {
 public:
  Extractor(archive_internal::ArchiveReader& r, std::string target, std::string real_target, UniqueFd root,
            const UntarOptions& opts)
      : r_(r),
        target_(std::move(target)),
        real_target_(std::move(real_target)),
        root_(std::move(root)),
        opts_(opts),
        hex_(opts.hex),
        links_(opts.links),
        limit_(opts.max_size > 0 ? static_cast<uint64_t>(opts.max_size) : 0) {}

  Status Run() {
    for (;;) {
      archive_entry* e = nullptr;
      int rc = archive_read_next_header(r_.get(), &e);
      if (rc == ARCHIVE_EOF) return {};
      // A warning is a name kept in its own bytes; anything worse ends the archive.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(Failed(UntarStep::kOpen, "", target_, r_.LastError()));
      if (Status s = ExtractEntry(e); !s) return s;
    }
  }

 private:
  Error Failed(UntarStep step, std::string_view name, const std::string& path, const Error& cause) const {
    return opts_.on_error ? opts_.on_error(step, name, path, cause) : cause;
  }

  Status ExtractEntry(archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    std::string path = JoinPath(target_, name);
    if (opts_.check_name) {
      if (Status s = opts_.check_name(name); !s) return Fail(Failed(UntarStep::kName, name, path, s.error()));
    }
    std::optional<std::vector<std::string>> elems = ElementsBelow(name);
    const int type = TypeByte(e);
    if (elems && links_ == LinkPolicy::kInside) {
      // A link entry is made where its parent resolves to, never through itself.
      Result<std::optional<std::vector<std::string>>> resolved = ResolveInside(*elems, type != '2', path);
      if (!resolved) return Fail(Failed(UntarStep::kOutside, name, path, resolved.error()));
      elems = std::move(*resolved);
    } else if (elems && PassesThroughLink(*elems)) {
      elems.reset();
    }
    if (!elems) {
      return Fail(Failed(UntarStep::kOutside, name, path, Wrap(ErrArchiveRefused, "illegal file path: {}", path)));
    }

    switch (type) {
      case '0': return ExtractFile(e, name, *elems, path);
      case '2': return ExtractSymlink(e, name, *elems, path);
      case '5': {
        const mode_t mode = opts_.entry_dir_modes ? archive_entry_perm(e) & 0777 : 0755;
        if (Status s = MakeDirs(*elems, elems->size(), mode); !s) {
          return Fail(Failed(UntarStep::kDir, name, path, s.error()));
        }
        return {};
      }
      default:
        // The body of a skipped entry is read past with the next header.
        if (opts_.skip_unsupported) return {};
        return Fail(Wrap(ErrArchiveRefused, "unsupported type: {} in {}", type, name));
    }
  }

  // `elems` with every symbolic link on the way (the last element's with `follow_last`)
  // replaced by what it points to, as the kernel would resolve them with the target as
  // it is now; elements that don't exist are taken as written. nullopt when the path
  // leads out of the target. The entry is then written through the resolved elements
  // without following links, so a link swapped in meanwhile fails it instead.
  Result<std::optional<std::vector<std::string>>> ResolveInside(const std::vector<std::string>& elems,
                                                                bool follow_last, const std::string& path) const {
    constexpr int kMaxLinks = 40;  // the kernel's own bound
    std::vector<std::string> todo(elems.rbegin(), elems.rend());  // the next element last
    std::vector<std::string> done;
    int links = 0;
    std::string buf(PATH_MAX, '\0');
    while (!todo.empty()) {
      std::string elem = std::move(todo.back());
      todo.pop_back();
      if (elem == ".") continue;
      if (elem == "..") {
        if (done.empty()) return std::nullopt;
        done.pop_back();
        continue;
      }
      done.push_back(std::move(elem));
      if (todo.empty() && !follow_last) break;
      std::string rel = JoinElements(done);
      ssize_t n = ::readlinkat(root_.get(), rel.c_str(), buf.data(), buf.size());
      if (n < 0) continue;  // not a link, or not there
      if (++links > kMaxLinks) return Fail(PathError("open", path, ELOOP));
      done.pop_back();
      std::string_view to(buf.data(), static_cast<std::size_t>(n));
      std::string clean;
      if (!to.empty() && to.front() == '/') {
        // Absolute: inside only when it names the target or something below it.
        clean = CleanPath(to);
        std::string_view below = clean;
        if (real_target_ != "/") {
          if (!below.starts_with(real_target_)) return std::nullopt;
          below.remove_prefix(real_target_.size());
          if (!below.empty() && below.front() != '/') return std::nullopt;
        }
        to = below;
        done.clear();
      }
      std::size_t start = todo.size();
      for (std::size_t pos = 0; pos <= to.size();) {
        std::size_t end = std::min(to.find('/', pos), to.size());
        if (end > pos) todo.emplace_back(to.substr(pos, end - pos));
        pos = end + 1;
      }
      std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(start), todo.end());
    }
    return done;
  }

  static std::string JoinElements(const std::vector<std::string>& elems) {
    std::string out;
    for (const std::string& e : elems) {
      if (!out.empty()) out += '/';
      out += e;
    }
    return out;
  }

  // True when an element of `elems` that exists, the last included, is a symbolic link.
  bool PassesThroughLink(const std::vector<std::string>& elems) const {
    UniqueFd held;
    int dir = root_.get();
    for (std::size_t i = 0; i < elems.size(); ++i) {
      struct stat st {};
      if (::fstatat(dir, elems[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (S_ISLNK(st.st_mode)) return true;
      if (i + 1 == elems.size() || !S_ISDIR(st.st_mode)) return false;
      UniqueFd next(::openat(dir, elems[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid()) return false;
      held = std::move(next);
      dir = held.get();
    }
    return false;
  }

  // The directory holding the last element, opened without following links; invalid
  // with `*err` set when an element is missing or is not a directory.
  UniqueFd OpenParent(const std::vector<std::string>& elems, int* err) const {
    UniqueFd dir(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) *err = errno;
    for (std::size_t i = 0; dir.valid() && i + 1 < elems.size(); ++i) {
      int next = ::openat(dir.get(), elems[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) *err = errno;
      dir = UniqueFd(next);
    }
    return dir;
  }

  // Makes the directories of the first `count` elements that are missing, with `mode`.
  Status MakeDirs(const std::vector<std::string>& elems, std::size_t count, mode_t mode) {
    UniqueFd dir(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) return Fail(PathError("mkdir", target_, errno));
    std::string so_far = target_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& elem = elems[i];
      so_far = JoinPath(so_far, elem);
      if (::mkdirat(dir.get(), elem.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(PathError("mkdir", so_far, errno));
      }
      UniqueFd next(::openat(dir.get(), elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // An element that is a file (or a link that appeared meanwhile) can't hold it.
      if (!next.valid()) return Fail(PathError("mkdir", so_far, errno == ELOOP ? ENOTDIR : errno));
      dir = std::move(next);
    }
    return {};
  }

  Status ExtractSymlink(archive_entry* e, std::string_view name, const std::vector<std::string>& elems,
                        const std::string& path) {
    const char* raw = archive_entry_symlink(e);
    std::string link = raw ? raw : "";
    auto fail = [&](int err) {
      return Fail(Failed(UntarStep::kSymlink, name, path, Errorf("symlink {} {}: {}", link, path, ErrnoText(err))));
    };
    if (elems.empty()) return fail(EEXIST);
    if (opts_.parent_mode != 0) {
      if (Status s = MakeDirs(elems, elems.size() - 1, opts_.parent_mode); !s) {
        return Fail(Failed(UntarStep::kLinkParent, name, path, s.error()));
      }
    }
    int err = 0;
    UniqueFd parent = OpenParent(elems, &err);
    if (!parent.valid()) return fail(err);
    if (::symlinkat(link.c_str(), parent.get(), elems.back().c_str()) != 0) return fail(errno);
    return {};
  }

  Status ExtractFile(archive_entry* e, std::string_view name, const std::vector<std::string>& elems,
                     const std::string& path) {
    int64_t declared = archive_entry_size(e);
    if (declared < 0) declared = 0;
    if (limit_ > 0) {
      declared_total_ += static_cast<uint64_t>(declared);
      if (declared_total_ > limit_) return Fail(Failed(UntarStep::kTooLarge, name, path, SizeError(declared_total_)));
    }
    auto fail = [&](const Error& cause) { return Fail(Failed(UntarStep::kFile, name, path, cause)); };
    if (elems.empty()) return fail(PathError("open", path, EISDIR));
    if (opts_.parent_mode != 0) {
      if (Status s = MakeDirs(elems, elems.size() - 1, opts_.parent_mode); !s) {
        return Fail(Failed(UntarStep::kParent, name, path, s.error()));
      }
    }

    int err = 0;
    UniqueFd parent = OpenParent(elems, &err);
    if (!parent.valid()) return fail(PathError("open", path, err));
    // No links followed, no set-ID bits, and never blocked by a pipe already there.
    mode_t mode = archive_entry_perm(e) & 0777;
    UniqueFd out(::openat(parent.get(), elems.back().c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!out.valid()) return fail(PathError("open", path, errno));
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return fail(PathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(Errorf("open {}: not a regular file", path));

    Status body = WriteBody(out.get(), name, path);
    if (int err = out.Close(); body && err != 0) {
      return Fail(Failed(UntarStep::kWrite, name, path, PathError("close", path, err)));
    }
    return body;
  }

  // Copies the entry's body into `fd`, decoding hexadecimal text when asked, and keeps
  // the bytes written within the limit whatever the header declared.
  Status WriteBody(int fd, std::string_view name, const std::string& path) {
    auto fail = [&](const Error& cause) { return Fail(Failed(UntarStep::kWrite, name, path, cause)); };
    std::vector<char> buf(kChunk);
    std::string pending;  // an odd hexadecimal digit carried to the next chunk
    for (;;) {
      la_ssize_t n = archive_read_data(r_.get(), buf.data(), buf.size());
      if (n < 0) return fail(r_.LastError());
      if (n == 0) break;
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      std::string decoded;
      if (hex_) {
        pending.append(chunk);
        std::size_t even = pending.size() & ~std::size_t{1};
        Result<std::string> d = DecodeData(std::string_view(pending).substr(0, even));
        if (!d) return fail(d.error());
        decoded = std::move(*d);
        pending.erase(0, even);
        chunk = decoded;
      }
      if (limit_ > 0) {
        written_total_ += chunk.size();
        if (written_total_ > limit_) {
          return Fail(Failed(UntarStep::kTooLarge, name, path, SizeError(written_total_)));
        }
      }
      if (Status s = WriteChunk(fd, path, chunk); !s) return fail(s.error());
    }
    if (!pending.empty()) {
      Result<std::string> d = DecodeData(pending);
      if (!d) return fail(d.error());
    }
    return {};
  }

  static Status WriteChunk(int fd, const std::string& path, std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ::write(fd, data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", path, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return {};
  }

  Error SizeError(uint64_t actual) const {
    return Wrap(ErrArchiveRefused, "uncompressed size exceeds max size: actual {}, max {}", actual, limit_);
  }

  archive_internal::ArchiveReader& r_;
  std::string target_;
  std::string real_target_;  // absolute, links resolved: what absolute links are held against
  UniqueFd root_;
  const UntarOptions& opts_;  // outlives the extraction: Untar's caller holds it
  bool hex_;
  LinkPolicy links_;
  uint64_t limit_;
  uint64_t declared_total_ = 0;  // what the headers of regular files declared so far
  uint64_t written_total_ = 0;   // what was actually written so far
};

// The dry run of an Extractor: the same checks in the same order against a picture of
// what the extraction would have made so far (over what the target already holds), with
// every body read through and nothing written.
class Checker {
 public:
  Checker(archive_internal::ArchiveReader& r, std::string target) : r_(r), target_(std::move(target)) {
    root_ = UniqueFd(::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  Result<std::vector<PlannedFile>> Run() {
    for (;;) {
      archive_entry* e = nullptr;
      int rc = archive_read_next_header(r_.get(), &e);
      if (rc == ARCHIVE_EOF) return std::move(files_);
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(r_.LastError());
      if (Status s = CheckEntry(e); !s) return Fail(s.error());
    }
  }

 private:
  enum class Kind { kMissing, kFile, kDir, kLink };

  Status CheckEntry(archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    std::string path = JoinPath(target_, name);
    std::optional<std::vector<std::string>> elems = ElementsBelow(name);
    if (!elems || PassesThroughLink(*elems)) return Fail(Wrap(ErrArchiveRefused, "illegal file path: {}", path));

    switch (int type = TypeByte(e)) {
      case '0': return CheckFile(e, *elems, path);
      case '2': return CheckSymlink(e, *elems, path);
      case '5': return CheckDir(*elems);
      default: return Fail(Wrap(ErrArchiveRefused, "unsupported type: {} in {}", type, name));
    }
  }

  // The first `n` elements as one relative path.
  static std::string Prefix(const std::vector<std::string>& elems, std::size_t n) {
    std::string p;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) p.push_back('/');
      p += elems[i];
    }
    return p;
  }

  // What is at the relative path `rel`: made by an earlier entry, else already there.
  // Only called when no shorter prefix is a link, so the lookup follows none.
  Kind KindOf(const std::string& rel) const {
    if (auto it = made_.find(rel); it != made_.end()) return it->second;
    if (!root_.valid()) return Kind::kMissing;
    struct stat st {};
    if (::fstatat(root_.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kMissing;
    if (S_ISLNK(st.st_mode)) return Kind::kLink;
    if (S_ISDIR(st.st_mode)) return Kind::kDir;
    return Kind::kFile;
  }

  bool PassesThroughLink(const std::vector<std::string>& elems) const {
    for (std::size_t i = 0; i < elems.size(); ++i) {
      Kind k = KindOf(Prefix(elems, i + 1));
      if (k == Kind::kLink) return true;
      if (k != Kind::kDir) return false;
    }
    return false;
  }

  // 0 when every element before the last is a directory, else the error the extractor
  // meets opening them.
  int ParentError(const std::vector<std::string>& elems) const {
    for (std::size_t i = 0; i + 1 < elems.size(); ++i) {
      switch (KindOf(Prefix(elems, i + 1))) {
        case Kind::kDir: break;
        case Kind::kMissing: return ENOENT;
        default: return ENOTDIR;
      }
    }
    return 0;
  }

  Status CheckDir(const std::vector<std::string>& elems) {
    std::string so_far = target_;
    for (std::size_t i = 0; i < elems.size(); ++i) {
      so_far = JoinPath(so_far, elems[i]);
      std::string rel = Prefix(elems, i + 1);
      Kind k = KindOf(rel);
      if (k == Kind::kMissing) {
        made_[rel] = Kind::kDir;
      } else if (k != Kind::kDir) {
        return Fail(PathError("mkdir", so_far, ENOTDIR));
      }
    }
    return {};
  }

  Status CheckSymlink(archive_entry* e, const std::vector<std::string>& elems, const std::string& path) {
    const char* raw = archive_entry_symlink(e);
    std::string link = raw ? raw : "";
    auto fail = [&](int err) { return Fail(Errorf("symlink {} {}: {}", link, path, ErrnoText(err))); };
    if (elems.empty()) return fail(EEXIST);
    if (int err = ParentError(elems); err != 0) return fail(err);
    std::string rel = Prefix(elems, elems.size());
    if (KindOf(rel) != Kind::kMissing) return fail(EEXIST);
    made_[rel] = Kind::kLink;
    return {};
  }

  Status CheckFile(archive_entry* e, const std::vector<std::string>& elems, const std::string& path) {
    if (elems.empty()) return Fail(PathError("open", path, EISDIR));
    if (int err = ParentError(elems); err != 0) return Fail(PathError("open", path, err));
    std::string rel = Prefix(elems, elems.size());
    if (KindOf(rel) == Kind::kDir) return Fail(PathError("open", path, EISDIR));
    made_[rel] = Kind::kFile;
    int64_t declared = archive_entry_size(e);
    files_.push_back({path, declared < 0 ? 0 : declared});
    // Through to the body's end: a cut or corrupt stream shows here, not after the old
    // files are gone.
    std::vector<char> buf(kChunk);
    for (;;) {
      la_ssize_t n = archive_read_data(r_.get(), buf.data(), buf.size());
      if (n < 0) return Fail(r_.LastError());
      if (n == 0) return {};
    }
  }

  archive_internal::ArchiveReader& r_;
  std::string target_;
  UniqueFd root_;  // invalid when the target does not exist yet
  std::map<std::string, Kind> made_;
  std::vector<PlannedFile> files_;
};

}  // namespace

Writer FdWriter(int fd, std::string name) {
  return [fd, name = std::move(name)](std::string_view data) -> Status {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", name, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
}

Status Tar(const Writer& out, const std::vector<TarSource>& sources, bool gzip, bool hex) {
  ArchiveWriter w(out);
  if (Status s = w.Open(gzip); !s) return s;
  for (const TarSource& src : sources) {
    struct stat st {};
    if (::stat(src.Name.c_str(), &st) != 0) return Fail(PathError("stat", src.Name, errno));
    if (S_ISDIR(st.st_mode)) {
      Status s = Walk(src.Name, [&](const std::string& path, const struct stat& lst) {
        return AddPath(w, path, lst, src, hex);
      });
      if (!s) return s;
    } else if (S_ISREG(st.st_mode)) {
      if (Status s = AddPath(w, src.Name, st, src, hex); !s) return s;
    }
  }
  return w.Close();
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

Result<std::vector<PlannedFile>> CheckUntar(int input, const std::string& target) {
  Result<Peeked> p = PeekMagic(input);
  if (!p) return Fail(p.error());
  if (p->count < 2) return Fail(Error::New(p->count == 0 ? "EOF" : "unexpected EOF"));
  archive_internal::ArchiveReader r(input, *p);
  if (Status s = r.Open(IsGzipMagic(*p)); !s) return Fail(s.error());
  return Checker(r, target).Run();
}

struct TarReader::Impl {
  explicit Impl(int fd) : reader(fd, Peeked{.rewound = true}) {}
  archive_internal::ArchiveReader reader;
};

TarReader::TarReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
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

Error WithoutTarget(const Error& err, const std::string& target) {
  if (target.empty() || target.front() != '/') return err;
  auto replace_all = [](std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
  };
  std::string text = err.message();
  // The deepest directory first: what lies below the target, then what climbed out of
  // it into its parents ("../x"); the file system's root itself stays.
  std::string dir = CleanPath(target), up;
  replace_all(text, dir + "/", "");
  replace_all(text, dir, ".");
  for (dir = DirPath(dir); dir != "/" && !dir.empty(); dir = DirPath(dir)) {
    up += "../";
    replace_all(text, dir + "/", up);
  }
  return Error::Wrapping(std::move(text), err);
}

Status Untar(int input, const std::string& target, bool hex, int64_t max_size) {
  return Untar(input, target, UntarOptions{.hex = hex, .max_size = max_size});
}

namespace {

// Extracts what `r` reads into `target`, made when missing.
Status ExtractInto(archive_internal::ArchiveReader& r, bool gzip, bool allow_empty, const std::string& target,
                   const UntarOptions& opts) {
  if (Status s = MkdirAll(target, 0755); !s) return s;
  UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return Fail(PathError("open", target, errno));

  std::string real_target;
  if (opts.links == LinkPolicy::kInside) {
    std::unique_ptr<char, decltype(&::free)> real(::realpath(target.c_str(), nullptr), &::free);
    if (!real) return Fail(PathError("realpath", target, errno));
    real_target = real.get();
  }

  if (Status s = r.Open(gzip, allow_empty); !s) {
    return Fail(opts.on_error ? opts.on_error(UntarStep::kOpen, "", target, s.error()) : s.error());
  }
  Extractor x(r, target, std::move(real_target), std::move(root), opts);
  return x.Run();
}

}  // namespace

Status Untar(int input, const std::string& target, const UntarOptions& opts) {
  Result<Peeked> p = PeekMagic(input);
  if (!p) return Fail(p.error());
  if (p->count < 2) return Fail(Error::New(p->count == 0 ? "EOF" : "unexpected EOF"));
  archive_internal::ArchiveReader r(input, *p);
  return ExtractInto(r, IsGzipMagic(*p), /*allow_empty=*/false, target, opts);
}

Status Untar(const Reader& input, bool gzip, const std::string& target, const UntarOptions& opts) {
  std::string head;
  if (gzip) {
    // libarchive reads a stream without the gzip header as uncompressed; the caller
    // said it is compressed, so such a stream fails here. The header's first bytes:
    // magic 1f 8b, method 8 (deflate), then seven more.
    auto failed = [&](const Error& cause) {
      return Fail(opts.on_error ? opts.on_error(UntarStep::kGzip, "", target, cause) : cause);
    };
    head.resize(10);
    std::size_t got = 0;
    while (got < head.size()) {
      Result<std::size_t> n = input(head.data() + got, head.size() - got);
      if (!n) return failed(n.error());
      if (*n == 0) break;
      got += std::min(*n, head.size() - got);
    }
    head.resize(got);
    if (got == 0) return failed(Error::New("EOF"));
    if (got < 10) return failed(Error::New("unexpected EOF"));
    if (static_cast<unsigned char>(head[0]) != 0x1f || static_cast<unsigned char>(head[1]) != 0x8b || head[2] != 8) {
      return failed(Error::New("gzip: invalid header"));
    }
  }
  archive_internal::ArchiveReader r(input, std::move(head));
  return ExtractInto(r, gzip, /*allow_empty=*/true, target, opts);
}

}  // namespace orvel::tar
