// Image install on the KRT3 platform: the partition back-end for the mount point, the
// boot manager "/usr/bin/ov-boot-mgmt" (below the root) for the automatic install.
// Stateless; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "orvel-edge/pkg/osi/system/image/interface.h"

namespace orvel::edge::osi::image {

inline constexpr std::string_view kBootManagerPath = "/usr/bin/ov-boot-mgmt";

// What the install needs of a partition: whether and where it is mounted.
struct PartitionMount {
  bool mounted = false;
  std::string mountpoint;  // as the device knows it
};
using PartitionLookup = std::function<Result<PartitionMount>(const std::string& name)>;

// The partition back-end's GetInfoByName, reduced to the mount.
PartitionLookup PartitionBackend();

// The device name the boot manager is given: the partition name without a trailing
// "_p1" ("disk1_p1" -> "disk1", "mmcblk2p1" unchanged).
std::string DeviceName(std::string_view partition);

class KRTProvider final : public Provider {
 public:
  KRTProvider() : KRTProvider(PartitionBackend()) {}
  explicit KRTProvider(PartitionLookup lookup) : lookup_(std::move(lookup)) {}

  [[nodiscard]] Status Install(const ImageSet& set, const std::string& partition) const override {
    return install(set, partition);
  }
  [[nodiscard]] Status Upload(const ImageSet& set, const std::string& partition) const override {
    return upload(set, partition);
  }

  // "image_auto_install -r" (10 seconds; a failure only logged), then
  // "image_auto_install -d <device> -f <image's stored name>" (60 seconds): "auto
  // install execution failed: %w, log: %s".
  [[nodiscard]] Status install(const ImageSet& set, const std::string& partition) const;
  // The mount point, then each present part written there ("failed to open %s file",
  // "failed to create %s file", "failed to copy %s file data"). A name already taken
  // by a regular file is replaced; by a link (or anything but a regular file) it is
  // refused, never written through.
  [[nodiscard]] Status upload(const ImageSet& set, const std::string& partition) const;
  // ErrPartitionNotFound, ErrPartitionNotMounted, ErrPartitionNotAllowed wrapped with
  // the name; else the mount point.
  [[nodiscard]] Result<std::string> getMountpoint(const std::string& partition) const;

 private:
  PartitionLookup lookup_;
};

}  // namespace orvel::edge::osi::image
