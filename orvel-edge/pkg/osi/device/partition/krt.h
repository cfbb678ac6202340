// Partitions on the KRT3 platform, through `ov-interface-mgmt partition` (10 seconds a
// call), with the usage of each mounted file system from the statistics reader (mount
// points resolve below the root like every fixed path).
//
// The system disk is found once per read, and every partition on it is neither
// mountable nor unmountable. The system partition is the root= parameter of the
// kernel command line: a "/dev/..." value as it stands; a "UUID=", "PARTUUID=" or
// "LABEL=" value (a bare value counts as a UUID) looked up with `blkid -t <tag> -o
// device`; without root=, or when blkid finds nothing, the source of "/" in
// "/proc/self/mountinfo". Its disk is `lsblk -n -o pkname <partition>`. When no disk
// can be found, no partition may be mounted or unmounted (a warning is logged): the
// API must never unmount the running system.
//
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel-edge/pkg/osi/device/partition/interface.h"

namespace orvel::edge::osi::partition {

inline constexpr std::string_view kCmdlinePath = "/proc/cmdline";
inline constexpr std::string_view kMountInfoPath = "/proc/self/mountinfo";
inline constexpr int kCommandTimeoutSeconds = 10;

class KRT3Provider final : public Provider {
 public:
  [[nodiscard]] Result<std::vector<Info>> GetInfos() const override;
  [[nodiscard]] Result<Info> GetInfoByName(std::string_view name) const override;
  [[nodiscard]] Result<Usage> GetUsage(std::string_view name) const override;
  [[nodiscard]] Status SetInfo(const Info& info) const override;
};

// The kernel name of the system disk ("mmcblk0"). Errors name every road that failed.
[[nodiscard]] Result<std::string> FindSystemDisk();

// The tool calls (krt_cmd.cpp).
[[nodiscard]] Result<std::vector<QUBTInterface>> fetchQUBTInterfaces();
[[nodiscard]] Result<QUBTInterface> fetchQUBTInterface(std::string_view name);

// The records (krt_mapper.cpp). `system_disk` absent: the system disk is unknown.
[[nodiscard]] Status ReadJson(const nlohmann::json& v, QUBTInterface& out);
Info buildInfo(const QUBTInterface& item, const std::optional<std::string>& system_disk);

}  // namespace orvel::edge::osi::partition
