/*
 * Reads whole files and holds the directories of a run. TrySetup makes the temporary directory
 * first and stores its path under the lock as its last step, so VRKTempDir returns an empty string
 * until the set-up has succeeded. Cleanup takes the path back out before it removes the directory,
 * so a second call finds nothing to remove there.
 */
#include "orvel-vrk-agent/internal/shared/shared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"

namespace orvel::agent::shared {
namespace {

std::mutex g_mu;
std::string g_temp_dir;  // guarded by g_mu

// Only ENOENT is wrapped, so a caller can tell a missing file by ErrNotExist; a refused permission
// yields the text alone.
Error FileError(std::string_view op, const std::string& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  if (err == ENOENT) return Error::Wrapping(std::move(text), ErrNotExist);
  return Error::New(std::move(text));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(FileError("open", path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(FileError("read", path, errno));
    // Zero bytes means the end, so an empty file gives an empty string, not an error.
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Status MkdirAll(const std::string& dir, unsigned int mode) { return orvel::MkdirAll(dir, static_cast<mode_t>(mode)); }

std::string VRKTempDir() {
  std::lock_guard lock(g_mu);
  return g_temp_dir;
}

Status TrySetup() {
  const char* env = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset; otherwise the directory would be made in the
  // root.
  std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
  std::string tmpl = base + "/orvel-vrk-agent-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so from here on tmpl is the real path
  // that fail removes.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    Error cause = Errorf("mkdirtemp {}: {}", tmpl, ErrnoText(errno));
    return Fail(Wrap(cause, "failed to create temp dir: {}", cause));
  }
  // A set-up that fails ends the run before any clean-up is registered: the directory
  // just made goes with the failure, or every failed start would leave one behind.
  auto fail = [&tmpl](Error e) -> Status {
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return Fail(std::move(e));
  };
  if (auto st = orvel::MkdirAll(RootPath(kRuntimeDir), 0755); !st) {
    return fail(Wrap(st.error(), "failed to create runtime dir: {}", st.error()));
  }
  if (auto st = orvel::MkdirAll(RootPath(kDataDir), 0755); !st) {
    return fail(Wrap(st.error(), "failed to create data dir: {}", st.error()));
  }
  std::lock_guard lock(g_mu);
  g_temp_dir = tmpl;
  return {};
}

void Setup() {
  auto st = TrySetup();
  if (st) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fflush(stdout);
  std::fprintf(stderr, "%s %s\n", stamp, st.error().message().c_str());
  std::exit(1);
}

void Cleanup() {
  std::string dir;
  {
    std::lock_guard lock(g_mu);
    // Swapped out under the lock, so of two concurrent calls only one gets the path; the removal
    // runs after the lock is released.
    dir = std::exchange(g_temp_dir, std::string());
  }
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  ::unlink(RootPath(kStateFile).c_str());
  ::unlink(RootPath(kPidFile).c_str());
}

}  // namespace orvel::agent::shared
