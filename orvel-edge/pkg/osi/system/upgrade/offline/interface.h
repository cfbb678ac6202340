// Offline upgrade from signed packs: the platform's software updater
// "/usr/bin/ov-sw-updater" takes a pack in, tells the releases it offers and the
// packages a release changes, and upgrades (or refresh-upgrades) to a release. The
// back-end runs it with fixed command lines and reads its JSON; it keeps no state.
//
//   offline::KRTProvider p;
//   if (!p.IsAvailable()) { /* no pack taken in yet */ }
//   auto info = p.GetReleaseInfo();            // releases with their upgrade states
//   auto pkgs = p.GetUpgradablePackages("1.5.0");
//
// Upgrade and RefreshUpgrade are task callbacks (task_manager::TaskCallback).
//
// Providers hold no state; any number of them may be used from any threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "orvel-edge/pkg/task_manager/task.h"

namespace orvel::edge::osi::offline {

inline constexpr std::string_view kUpdaterPath = "/usr/bin/ov-sw-updater";
// Its presence alone opens the upgrade routes; the daemon never reads it.
inline constexpr std::string_view kReleaseNotePath = "/etc/orvel/orvel-software-updater/release_note.yaml";

// A list of texts that may be null (nullopt) in JSON.
using TextList = std::optional<std::vector<std::string>>;

struct Changelog {
  TextList added, changed, removed, fixed, security, deprecated;
};

struct ReleaseStatus {
  bool UpgradeAvaiable = false;  // "upgradeAvailable"
  bool RefreshUpgrade = false;   // "refreshUpgradeAvailable"
};

struct Release {
  std::string version;
  std::string builddate;
  TextList availableModels;
  ReleaseStatus status;
  Changelog changelog;
};

struct ReleaseInfo {
  std::string productSeries;
  std::string optionCode;
  std::vector<Release> release;
};

// One package of a release compared with the installed one; also the REST record.
struct Package {
  std::string Name;
  std::string Architecture;
  std::string Version;
  std::string NewVersion;
  std::string Status;  // "upgraded", "newly-added"
};
using Packages = std::vector<Package>;

// {"productSeries", "optionCode", "release": [...]} and the records inside, keys in
// this order; lists that are null stay null.
nlohmann::ordered_json ToJson(const ReleaseInfo& info);
nlohmann::ordered_json ToJson(const Release& r);
nlohmann::ordered_json ToJson(const Package& p);

// The bodies of the two long operations; `version` is what the end-of-task audit
// records name.
struct UpgradeRequest {
  std::string version;
  bool failback = false;
};
struct RefreshUpgradeRequest {
  std::string version;
};

// A file part of an upload form: its client file name and the spooled copy.
struct UploadedFile {
  std::string filename;
  std::string path;
};

class Provider {
 public:
  virtual ~Provider() = default;
  [[nodiscard]] virtual Result<ReleaseInfo> GetReleaseInfo() const = 0;
  [[nodiscard]] virtual Result<Packages> GetUpgradablePackages(const std::string& version) const = 0;
  virtual bool IsAvailable() const = 0;
  // Userdata: a RefreshUpgradeRequest.
  [[nodiscard]] virtual task_manager::TaskOutput RefreshUpgrade(const Context& ctx,
                                                                const task_manager::UserData& userdata) const = 0;
  // Userdata: an UpgradeRequest.
  [[nodiscard]] virtual task_manager::TaskOutput Upgrade(const Context& ctx,
                                                         const task_manager::UserData& userdata) const = 0;
  // Hands the pack and its signature to the updater.
  [[nodiscard]] virtual Status Upload(const UploadedFile& pack, const UploadedFile& signature) const = 0;
};

}  // namespace orvel::edge::osi::offline
