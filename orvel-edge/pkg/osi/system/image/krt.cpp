/*
 * Copies the uploaded parts of a system image onto a mounted data partition, then has the boot
 * manager install the image from there. An upload resolves the mount point through the lookup,
 * which settles every refusal before a file is touched, and then streams the parts from their
 * spooled files. An install neither looks the partition up nor checks the written file: it passes
 * on names only, so the upload of the same set has to come first.
 */
#include "orvel-edge/pkg/osi/system/image/krt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fs.h"
#include "common/root.h"
#include "common/text_forms.h"
#include "common/unique_fd.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/partition/krt.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::osi::image {
namespace {

const edgef::Logger kLog("image");

// The two limits add up: an install whose reset hangs can hold its caller for about 70 seconds.
constexpr int kResetTimeoutSeconds = 10;
constexpr int kInstallTimeoutSeconds = 60;

Error OpenError(std::string_view path, int err) { return Errorf("open {}: {}", path, ErrnoText(err)); }

// `writeFile`: the part's content into <mountpoint>/<stored name>.
Status writeFile(const ImagePart& part, const std::string& mountpoint, std::string_view label) {
  UniqueFd src(::open(part.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.valid()) {
    Error cause = OpenError(part.path, errno);
    return Fail(Wrap(cause, "failed to open {} file: {}", label, cause));
  }
  const std::string target = RootPath(mountpoint) + "/" + part.filename;
  // The root daemon never writes through a link (or into a pipe) that a data partition
  // carries at the name; a regular file there is replaced.
  UniqueFd dst(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  // The first check that fails sets the cause. The open descriptor is examined rather than the
  // name, so the file checked is the one written to.
  std::optional<Error> cause;
  struct stat st {};
  if (!dst.valid()) {
    cause = OpenError(target, errno);
  } else if (::fstat(dst.get(), &st) != 0) {
    cause = Errorf("stat {}: {}", target, ErrnoText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    cause = Errorf("open {}: not a regular file", target);
  }
  if (cause) return Fail(Wrap(*cause, "failed to create {} file: {}", label, *cause));

  // A part of 600 KiB typically takes reads of 256, 256 and 88 KiB, then one of 0 that ends the
  // loop.
  std::vector<char> buf(256 * 1024);
  auto copy_failed = [&](Error e) { return Fail(Wrap(e, "failed to copy {} file data: {}", label, e)); };
  for (;;) {
    ssize_t n = ::read(src.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return copy_failed(Errorf("read {}: {}", part.path, ErrnoText(errno)));
    if (n == 0) break;
    if (int err = WriteAll(dst.get(), {buf.data(), static_cast<size_t>(n)}); err != 0) {
      return copy_failed(PathError("write", target, err));
    }
  }
  // Closed by hand because a file system may report a write error only here, and a destructor
  // could not return it.
  if (int err = dst.Close(); err != 0) return copy_failed(PathError("close", target, err));
  return {};
}

}  // namespace

PartitionLookup PartitionBackend() {
  return [](const std::string& name) -> Result<PartitionMount> {
    auto info = partition::KRT3Provider().GetInfoByName(name);
    if (!info) return Fail(info.error());
    // A mounted state that the back-end leaves unset counts as not mounted.
    return PartitionMount{.mounted = info->mounted.value_or(false), .mountpoint = info->mountpoint};
  };
}

std::string DeviceName(std::string_view partition) {
  // Only this exact ending is cut: "disk1_p2" stays whole.
  if (partition.ends_with("_p1")) partition.remove_suffix(3);
  return std::string(partition);
}

Result<std::string> KRTProvider::getMountpoint(const std::string& partition) const {
  auto mount = lookup_(partition);
  // The lookup's own error is dropped, so any failure of the back-end reads as not found.
  if (!mount) return Fail(Wrap(ErrPartitionNotFound, "{} for {}", ErrPartitionNotFound, partition));
  if (!mount->mounted) return Fail(Wrap(ErrPartitionNotMounted, "{} for {}", ErrPartitionNotMounted, partition));
  // Tested after the mounted state, so an unmounted partition of the system disk is reported as
  // not mounted.
  if (mount->mountpoint.starts_with("/boot_device")) {
    return Fail(Wrap(ErrPartitionNotAllowed, "{} for {} (system disk)", ErrPartitionNotAllowed, partition));
  }
  return mount->mountpoint;
}

Status KRTProvider::upload(const ImageSet& set, const std::string& partition) const {
  auto mountpoint = getMountpoint(partition);
  if (!mountpoint) return Fail(mountpoint.error());
  if (set.Image) {
    if (Status st = writeFile(*set.Image, *mountpoint, "image"); !st) return st;
  }
  if (set.Binary) {
    if (Status st = writeFile(*set.Binary, *mountpoint, "binary"); !st) return st;
  }
  if (set.Signed) {
    if (Status st = writeFile(*set.Signed, *mountpoint, "signed"); !st) return st;
  }
  return {};
}

Status KRTProvider::install(const ImageSet& set, const std::string& partition) const {
  const std::string tool = RootPath(kBootManagerPath);
  cmdutils::ExecResult reset = cmdutils::ExecWithTimeout(kResetTimeoutSeconds, {tool, "image_auto_install", "-r"});
  if (reset.error) kLog.Debug("auto install execution failed: {}, log: {}", *reset.error, reset.output);

  const std::string image = set.Image ? set.Image->filename : "";
  // The file goes by its bare name, beside the device, which fits writeFile placing it directly in
  // the mount point.
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(
      kInstallTimeoutSeconds, {tool, "image_auto_install", "-d", DeviceName(partition), "-f", image});
  if (r.error) return Fail(Wrap(*r.error, "auto install execution failed: {}, log: {}", *r.error, r.output));
  return {};
}

}  // namespace orvel::edge::osi::image
