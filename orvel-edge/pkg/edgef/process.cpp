#include "orvel-edge/pkg/edgef/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "common/fs.h"
#include "common/root.h"
#include "common/text_forms.h"

namespace orvel::edge::edgef {
namespace {

Error MkdirError(const std::string& path, int err) {
  return Error::New("mkdir " + path + ": " + ErrnoText(err));
}

// Fresh randomness on every call (no generator state that a forked child would share
// with its parent).
std::string RandomDigits() {
  std::random_device rd;
  return std::to_string(static_cast<uint32_t>(rd()));
}

// Makes a new directory in `dir` named `prefix` + random digits (mode 0700), drawing
// again while the name is taken, and returns its path.
Result<std::string> MkdirTemp(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = dir + "/" + std::string(prefix) + RandomDigits();
    if (::mkdir(name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return Fail(MkdirError(name, errno));
  }
  return Fail(Error::New("mkdirtemp " + dir + "/" + std::string(prefix) + "*: too many attempts"));
}

std::string SystemTempDir() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env && *env) ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::once_flag g_temp_once;
const std::string* g_temp_root = nullptr;  // set once, never freed

}  // namespace

void CreateFixedDirs() {
  for (const FixedDir& d : kFixedDirs) {
    (void)MkdirAll(RootPath(d.path), d.mode, ModeRule::kExact);  // failures surface later, in the user
  }
}

std::string MakeTempRoot() {
  std::string dir = SystemTempDir();
  Result<std::string> made = MkdirTemp(dir, "orvel-edge-");
  if (!made) return dir + "/orvel-edge-" + RandomDigits();  // unusable temp dir: a name anyway
  return *made;
}

const std::string& TempRoot() {
  std::call_once(g_temp_once, [] { g_temp_root = new std::string(MakeTempRoot()); });
  return *g_temp_root;
}

Status CheckTempRoot() {
  const std::string& root = TempRoot();
  struct stat st {};
  auto refused = [&](std::string_view why) {
    return Fail(Error::Wrapping(fmt::format("temporary root {}{}", root, why), ErrTempRootRefused));
  };
  // A clean-up of the temporary directory took it away: made again, private, in the same
  // step that claims the name. Whatever took the place first is judged below.
  if (::lstat(root.c_str(), &st) != 0 && errno == ENOENT && ::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return refused(": " + ErrnoText(errno));
  }
  if (::lstat(root.c_str(), &st) != 0) return refused(": " + ErrnoText(errno));
  if (S_ISLNK(st.st_mode)) return refused(" is a link");
  if (!S_ISDIR(st.st_mode)) return refused(" is not a directory");
  if (st.st_uid != ::geteuid()) return refused(" is owned by another user");
  if ((st.st_mode & 077) != 0) return refused(" is open to other users");
  return {};
}

void InitProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    CreateFixedDirs();
    (void)TempRoot();
    // Each run of the program makes a root of its own: take it away on a normal exit,
    // unless it is no longer the one this process made.
    std::atexit([] {
      if (!CheckTempRoot()) return;
      std::error_code ec;
      std::filesystem::remove_all(TempRoot(), ec);
    });
  });
}

Result<std::string> MakeWorkDir(std::initializer_list<std::string_view> area, std::string_view prefix) {
  if (Status s = CheckTempRoot(); !s) return Fail(s.error());
  std::string dir = TempRoot();
  for (std::string_view word : area) {
    dir += '/';
    dir += word;
  }
  if (Status s = MkdirAll(dir, 0755, ModeRule::kExact); !s) return Fail(s.error());
  return MkdirTemp(dir, prefix);
}

}  // namespace orvel::edge::edgef
