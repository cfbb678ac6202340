// Online upgrade from the device's package sources: the installed packages, the
// upgradable ones with their sizes and descriptions, the configured sources, a refresh of
// the package lists, a dry run, and the upgrade itself (run as a task by the caller). The
// operating system's package tools hold every state; nothing is kept here.
//
//   online::KRTProvider p;
//   auto installed = p.GetPackages();                 // sorted by name
//   auto plan = p.UpgradeDry({"curl"});               // what "install curl" would do
//   auto [log, err] = p.Upgrade(task_ctx, std::vector<std::string>{"curl"});
//
// Providers hold no state; any number of them may be used from any threads at once
// (the package tools order concurrent runs themselves, and report what they refuse).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "orvel-edge/pkg/task_manager/task.h"

namespace orvel::edge::osi::online {

struct PackageSize {
  int64_t value = 0;
  std::string unit{};  // "KB" for every size the package tools give

  nlohmann::ordered_json ToJson() const;
};

struct Package {
  std::string name{};
  std::string version{};
  std::string architecture{};
  PackageSize size{};
  std::string description{};

  // {"name", "version", "architecture", "size": {"value", "unit"}, "description"}.
  nlohmann::ordered_json ToJson() const;
};

struct UpgradablePackage {
  std::string name{};
  std::string version{};  // installed
  std::string architecture{};
  PackageSize size{};
  std::string description{};
  std::string newVersion{};  // what an upgrade installs

  // Package's members at the same level, then "newVersion".
  nlohmann::ordered_json ToJson() const;
};

struct Source {
  std::string type{};     // "deb", "deb-src"
  std::string options{};  // one-line format: "[...]" with its brackets; stanzas: "Options:"
  std::string uri{};
  std::string suite{};
  std::vector<std::string> components{};

  // {"type", "options", "uri", "suite", "components"}.
  nlohmann::ordered_json ToJson() const;
};

using Packages = std::vector<Package>;
using UpgradablePackages = std::vector<UpgradablePackage>;
using Sources = std::vector<Source>;

// A list of records as JSON; an empty list is [].
template <class T>
nlohmann::ordered_json ListJson(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& item : items) out.push_back(item.ToJson());
  return out;
}

// Carried by the failure of a dry run that names a package the sources do not know
// ("package \"nosuch\" not found").
inline const Error ErrUnknownPackage = Error::New("unknown package");

class Provider {
 public:
  virtual ~Provider() = default;
  [[nodiscard]] virtual Result<Packages> GetPackages() const = 0;
  [[nodiscard]] virtual Result<Sources> GetSources() const = 0;
  [[nodiscard]] virtual Result<UpgradablePackages> GetUpgradePackages() const = 0;
  [[nodiscard]] virtual Status Update() const = 0;
  // The task's work: `userdata` holds the package names (std::vector<std::string>;
  // empty: every package). Returns the package tool's output as the log.
  virtual task_manager::TaskOutput Upgrade(const Context& ctx, const task_manager::UserData& userdata) const = 0;
  // What an upgrade of `names` (empty: every package) would change; ErrUnknownPackage
  // (one line, not the tool's log) when a name is no package of the sources.
  [[nodiscard]] virtual Result<UpgradablePackages> UpgradeDry(const std::vector<std::string>& names) const = 0;
};

}  // namespace orvel::edge::osi::online
