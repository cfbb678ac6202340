// The offline upgrade of the KRT3 platform over "/usr/bin/ov-sw-updater" (below the
// root). Stateless; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "orvel-edge/pkg/osi/system/upgrade/offline/interface.h"

namespace orvel::edge::osi::offline {

// The updater's records.
struct PDWChangelog {
  TextList Added, Changed, Deprecated, Removed, Fixed, Security;
};
struct PDWRelease {
  std::string Version;     // "version"
  std::string BuildDate;   // "builddate"
  TextList AvailableModels;  // "availableModels"
  PDWChangelog Changelog;  // "changelog"
};
struct PDWPackInfo {
  std::string ProductSeries;          // "productSeries"
  std::string OptionCode;             // "optionCode"
  std::vector<PDWRelease> Releases;   // "release"
};
struct PDWPackStatus {
  std::string Version;
  bool UpgradeLocalState = false;
  bool UpgradeRemoteState = false;
  bool RefreshUpgradeState = false;
  std::string UpgradeLocalUpgradePackType;
  std::string UpgradeLocalReferenceVersion;
  std::string UpgradeLocalReferenceBuilddate;
};
using PDWPackStatusList = std::vector<PDWPackStatus>;

[[nodiscard]] Status ReadJson(const nlohmann::json& v, PDWPackInfo& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, PDWRelease& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, PDWPackStatus& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, Package& out);

// Request bodies, as the JSON binding reads them.
[[nodiscard]] Status ReadJson(const nlohmann::json& v, UpgradeRequest& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, RefreshUpgradeRequest& out);

// `buildInfo`: the releases in the updater's order, each with the state of the last
// status element of its version (both false without one).
ReleaseInfo buildInfo(const PDWPackInfo& pack, const PDWPackStatusList& status);

class KRTProvider final : public Provider {
 public:
  // "show --json -a" then "status --json -a" (10 seconds each): "failed to get PDW
  // pack info: %v", "failed to get PDW pack status: %v".
  [[nodiscard]] Result<ReleaseInfo> GetReleaseInfo() const override;
  // "list --compare <version> --json" (10 seconds): "failed to get upgradable packages: %w".
  [[nodiscard]] Result<Packages> GetUpgradablePackages(const std::string& version) const override;
  // Whether the release note file exists (any failure to look: no).
  bool IsAvailable() const override;
  // "refresh-upgrade -r <version> --force --no-progress" under the task's context.
  [[nodiscard]] task_manager::TaskOutput RefreshUpgrade(const Context& ctx,
                                                        const task_manager::UserData& userdata) const override;
  // "upgrade -r <version> --local --force --no-progress [--system-failback]".
  [[nodiscard]] task_manager::TaskOutput Upgrade(const Context& ctx,
                                                 const task_manager::UserData& userdata) const override;
  // Puts both files into a fresh pack directory (moved when they are on its file
  // system, else copied), runs "configure" twice with them, and removes the directory
  // whatever the outcome.
  [[nodiscard]] Status Upload(const UploadedFile& pack, const UploadedFile& signature) const override;
};

}  // namespace orvel::edge::osi::offline
