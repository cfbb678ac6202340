// The online upgrade back-end of the KRT3 platform: Debian's package tools (krt_cmd.h),
// whose output krt_mapper.h reads, and the source files below "/etc/apt/sources.list.d".
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvel-edge/pkg/osi/system/upgrade/online/interface.h"

namespace orvel::edge::osi::online {

inline constexpr std::string_view kSourcesDir = "/etc/apt/sources.list.d";

// The sources of one file: ".list" files in the one-line format, ".sources" files in the
// stanza format; any other name fails with "unknown source file format". A file that
// cannot be read fails with the read's error ("read <path>: is a directory").
[[nodiscard]] Result<Sources> ParseSource(const std::string& path);

class KRTProvider final : public Provider {
 public:
  // "failed to get packages: %w, log: %s".
  [[nodiscard]] Result<Packages> GetPackages() const override;
  // Every entry of the sources directory in name order, whatever its kind; the listing's
  // error ("open <dir>: no such file or directory") or the first file's, unchanged.
  [[nodiscard]] Result<Sources> GetSources() const override;
  // "failed to get upgrade packages: %w, log: %s"; one failing "apt-cache show" fails
  // the whole list: "failed to get package info: %w, log: %s". Sorted by name.
  [[nodiscard]] Result<UpgradablePackages> GetUpgradePackages() const override;
  // "failed to update packages: %w, log: %s".
  [[nodiscard]] Status Update() const override;
  // "invalid userdata type: %T"; "failed to upgrade packages: %v" with apt's output as
  // the log in every case.
  task_manager::TaskOutput Upgrade(const Context& ctx, const task_manager::UserData& userdata) const override;
  // "failed to upgrade dry run: %w, log: %s". In apt's order.
  [[nodiscard]] Result<UpgradablePackages> UpgradeDry(const std::vector<std::string>& names) const override;
};

}  // namespace orvel::edge::osi::online
