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

Result<std::vector<PlannedFile>> CheckUntar(int input, const std::string& target) {
  Result<Peeked> p = PeekMagic(input);
  if (!p) return Fail(p.error());
  if (p->count < 2) return Fail(Error::New(p->count == 0 ? "EOF" : "unexpected EOF"));
  archive_internal::ArchiveReader r(input, *p);
  if (Status s = r.Open(IsGzipMagic(*p)); !s) return Fail(s.error());
  return Checker(r, target).Run();
}

}  // namespace orvel::tar
