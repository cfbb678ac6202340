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
    if (int err = WriteAll(fd, data); err != 0) return Fail(PathError("write", path, err));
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

}  // namespace

Error WithoutTarget(const Error& err, const std::string& target) {
  if (target.empty() || target.front() != '/') return err;
  // Built anew rather than replaced in place: shorter, and g++ 12 at -O2 no longer sees a
  // copy whose length it cannot bound inside std::string::replace.
  auto replace_all = [](std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    size_t done = 0;
    for (size_t at; (at = text.find(from, done)) != std::string::npos; done = at + from.size()) {
      out.append(text, done, at - done).append(to);
    }
    text = std::move(out.append(text, done));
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
