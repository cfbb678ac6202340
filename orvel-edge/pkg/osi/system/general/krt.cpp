#include "orvel-edge/pkg/osi/system/general/krt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/fs.h"
#include "common/path.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "common/tar/archive.h"
#include "orvel-edge/internal/file/file.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/edgef/process.h"
#include "orvel-edge/pkg/edgef/profile.h"
#include "orvel-edge/pkg/osi/system/general/krt_cmd.h"

namespace orvel::edge::osi::general {
namespace {

const edgef::Logger kLog("general");

constexpr std::string_view kDirPrefix = "general-";
constexpr std::string_view kProgramName = "run";

// Removes an upload directory when the scope ends, unless released.
class DirGuard {
 public:
  explicit DirGuard(std::string dir) : dir_(std::move(dir)) {}
  ~DirGuard() {
    if (!dir_.empty()) RemoveUploadDir(dir_);
  }
  DirGuard(const DirGuard&) = delete;
  DirGuard& operator=(const DirGuard&) = delete;
  void Release() { dir_.clear(); }

 private:
  std::string dir_;
};

// Copies everything `input` gives into `out` through one fixed buffer.
Status Copy(int input, int out, const std::string& path) {
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(input, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", "upload", errno));
    }
    if (n == 0) return {};
    if (int err = WriteAll(out, {buf.data(), static_cast<size_t>(n)}); err != 0) {
      return Fail(PathError("write", path, err));
    }
  }
}

// Sets the execute bits of the regular file `path` through a descriptor opened without
// following links: a link planted in place of the program never lends its target the
// bits, and the daemon never runs another file through it.
Status MakeExecutable(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{}: not a regular file", path));
  if (::fchmod(fd.get(), (st.st_mode & 07777) | 0111) != 0) return Fail(PathError("chmod", path, errno));
  return {};
}

}  // namespace

std::string UploadArea() { return edgef::TempRoot() + "/system/general"; }

void RemoveUploadDir(const std::string& dir) {
  const std::filesystem::path p(dir);
  if (p.parent_path() != UploadArea() || !p.filename().string().starts_with(kDirPrefix)) {
    kLog.Error("not removing {}: not an upload directory", dir);
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(p, ec);  // links inside are removed, never followed
  if (ec) kLog.Error("failed to remove {}: {}", dir, ec.message());
}

Result<std::string> KRTProvider::createTempDir() const {
  return edgef::MakeWorkDir({"system", "general"}, kDirPrefix);
}

Status KRTProvider::Reboot() const {
  cmdutils::ExecResult r = RunReboot();
  if (r.error) return Fail(*r.error);
  return {};
}

int64_t MaxBundleBytesFromProfile() {
  const int64_t mib = edgef::defaultProfile().uploadAndExecute.maxBundleSizeMB;
  if (mib <= 0 || mib > (INT64_MAX >> 20)) return kDefaultMaxBundleBytes;
  return mib << 20;
}

Result<std::string> KRTProvider::Upload(int input, const std::string& filename) const {
  auto dir = createTempDir();
  if (!dir) return Fail(dir.error());
  DirGuard guard(*dir);
  const std::string path = *dir + "/" + filename;
  UniqueFd out(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return Fail(PathError("open", path, errno));
  if (auto st = Copy(input, out.get(), path); !st) return Fail(st.error());
  if (int err = out.Close(); err != 0) return Fail(PathError("close", path, err));
  guard.Release();
  return path;
}

Result<std::string> KRTProvider::UploadTar(int input, const std::string& /*filename*/) const {
  auto dir = createTempDir();
  if (!dir) return Fail(dir.error());
  DirGuard guard(*dir);
  // A small compressed upload may unpack to far more than it weighs: never more than
  // the bound, nor than the file system can hold (a limit of 0 would mean none).
  auto space = file::GetAvailableSpace(*dir);
  if (!space) return Fail(space.error());
  const int64_t limit = std::min(static_cast<int64_t>(std::clamp<uint64_t>(*space, 1, INT64_MAX)),
                                 std::max<int64_t>(max_bundle_bytes_, 1));
  // A member named by an absolute path is refused, not quietly moved below the
  // directory: the bundle was made for somewhere else.
  const tar::UntarOptions opts{.max_size = limit, .check_name = [](std::string_view name) -> Status {
                                 if (!name.starts_with('/')) return {};
                                 return Fail(Wrap(tar::ErrArchiveRefused, "illegal file path: {}: an absolute path", name));
                               }};
  if (auto st = tar::Untar(input, *dir, opts); !st) return Fail(tar::WithoutTarget(st.error(), *dir));

  const std::string run = *dir + "/" + std::string(kProgramName);
  struct stat st{};
  if (::lstat(run.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(Wrap(ErrFileFormatInvalid, "{}: run file not found in tar", ErrFileFormatInvalid));
    return Fail(PathError("lstat", run, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Wrap(ErrFileFormatInvalid, "{}: run is not a regular file", ErrFileFormatInvalid));
  }
  guard.Release();
  return run;
}

task_manager::TaskOutput KRTProvider::Execute(const Context& ctx, const task_manager::UserData& userdata) const {
  const auto* program = userdata.Get<std::string>();
  if (program == nullptr) return {"", Error::New("invalid userdata type, expected string")};
  const std::string dir = std::filesystem::path(*program).parent_path().string();
  DirGuard guard(dir);
  if (auto st = MakeExecutable(*program); !st) return {"", st.error()};
  cmdutils::ExecResult r = RunProgram(ctx, dir, *program);
  if (r.error) return {r.output, Wrap(*r.error, "failed to execute {}: {}", *program, *r.error)};
  return {r.output, std::nullopt};
}

}  // namespace orvel::edge::osi::general
