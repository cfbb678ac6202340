#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "common/path.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"

namespace orvel {

bool IsNoSpace(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  return IsNoSpace(err) ? Error::Wrapping(std::move(text), ErrNoSpace) : Error::New(std::move(text));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status MkdirAll(const std::string& path, mode_t mode, ModeRule rule) {
  // Iterative: a path may hold any number of elements (an archive's names do).
  std::string prefix = path;
  for (std::size_t end = 1; end <= prefix.size(); ++end) {
    if (end < prefix.size() && prefix[end] != '/') continue;
    if (end < prefix.size() && prefix[end - 1] == '/') continue;  // "a//b"
    const char saved = prefix[end];  // the terminating NUL at the whole path's end
    prefix[end] = '\0';
    const char* at = prefix.c_str();
    int err = 0;
    if (::mkdir(at, mode) == 0) {
      if (rule == ModeRule::kExact && ::chmod(at, mode) != 0) err = errno;
    } else {
      err = errno;
      struct stat st {};
      // There already, or made meanwhile by someone else: fine when it is a directory.
      if (::stat(at, &st) == 0) err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    if (err != 0) return Fail(PathError("mkdir", std::string(at), err));
    prefix[end] = saved;
  }
  return {};
}

namespace {

// A name for a temporary file beside `path` that no one else uses at once: hidden,
// and with random letters that a retry draws afresh.
std::string TempName(const std::string& path) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string suffix(8, 'x');
  for (char& c : suffix) c = kLetters[rd() % (sizeof kLetters - 1)];
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return fmt::format("{}.{}.tmp-{}", dir, path.substr(slash == std::string::npos ? 0 : slash + 1), suffix);
}

// `data` in a fresh temporary file beside `path`, flushed to storage: its name, or the
// error (naming `path`), with nothing left behind.
Result<std::string> StageFile(const std::string& path, std::string_view data, mode_t mode, ModeRule rule) {
  mode_t create = mode;
  std::optional<mode_t> set;  // set after creation, past the umask
  if (rule == ModeRule::kExact) {
    create = 0600;
    set = mode;
  } else if (struct stat st {}; rule == ModeRule::kKeepExisting && ::stat(path.c_str(), &st) == 0) {
    create = 0600;
    set = st.st_mode & 07777;
  }
  std::string tmp;
  UniqueFd out;
  for (int attempt = 0; !out.valid(); ++attempt) {
    tmp = TempName(path);
    out.Reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create));
    if (!out.valid() && (errno != EEXIST || attempt == 100)) return Fail(PathError("open", path, errno));
  }

  Status result;
  if (set && ::fchmod(out.get(), *set) != 0) result = Fail(PathError("chmod", path, errno));
  if (result) {
    if (int err = WriteAll(out.get(), data); err != 0) result = Fail(PathError("write", path, err));
  }
  if (result && ::fsync(out.get()) != 0) result = Fail(PathError("sync", path, errno));
  if (int err = out.Close(); result && err != 0) result = Fail(PathError("close", path, err));
  if (!result) {
    ::unlink(tmp.c_str());
    return Fail(result.error());
  }
  return tmp;
}

// The renames are durable only once the directory is flushed; the new content is in
// place either way, so a failure here is not the caller's.
void SyncDir(const std::string& path) {
  const std::string dir = DirPath(path);
  if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.valid()) (void)::fsync(d.get());
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, ModeRule rule) {
  return WriteFilesAtomic({{.path = path, .data = data, .mode = mode, .rule = rule}});
}

Status WriteFilesAtomic(const std::vector<FileContent>& files) {
  std::vector<std::string> staged;
  auto unstage = [&staged] {
    for (const std::string& tmp : staged) ::unlink(tmp.c_str());
  };
  for (const FileContent& f : files) {
    auto tmp = StageFile(f.path, f.data, f.mode, f.rule);
    if (!tmp) {
      unstage();
      return Fail(tmp.error());
    }
    staged.push_back(std::move(*tmp));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (::rename(staged[i].c_str(), files[i].path.c_str()) != 0) {
      const int err = errno;
      staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(i));
      unstage();
      return Fail(PathError("rename", files[i].path, err));
    }
  }
  std::vector<std::string> dirs;
  for (const FileContent& f : files) {
    if (std::find(dirs.begin(), dirs.end(), DirPath(f.path)) == dirs.end()) {
      dirs.push_back(DirPath(f.path));
      SyncDir(f.path);
    }
  }
  return {};
}

}  // namespace orvel
