// The simulated connection manager's configurations and what applying them means.
//
// Four configurations, each {conf: {group: {key: text}}} with the manager's own
// configuration named "OrvelConnectionManager" and one per interface:
//   factory  in the state; what `default` returns the stored configuration to
//   saved    on disk, the INI files "OrvelConnectionManager.conf" and
//            "interfaces/<name>.conf" below RootPath("/etc/orvel/OrvelConnectionManager");
//            written in place (same inode), since the agent watches the main file for
//            writes and ignores a file renamed over it
//   applied  in the state; what the records show (network type, WAN priority, default
//            route, the active profile's addresses)
//   dynamic  in the state; what `dyn_conf` changes and lists
//
//   json saved;
//   if (int rc = ReadSavedConfigs(saved); rc != kOk) return rc;   // reload from disk
//   std::string type = AppliedNetworkType(state, "LAN1");         // "WAN", "LAN", ...
//
// The files are read and written only inside a Transact body (sim_state.h), so the
// state lock keeps processes from seeing each other's half-written files. Functions
// here hold no state of their own and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::zrbsim {

inline constexpr std::string_view kMainConf = "OrvelConnectionManager";
inline constexpr std::string_view kConfigDir = "/etc/orvel/OrvelConnectionManager";

// ---- saved configuration (INI files) ----

// Reads every configuration file into `out`. A missing or malformed file gives
// kConfigFileUnreadable and leaves `out` untouched.
[[nodiscard]] int ReadSavedConfigs(nlohmann::json& out);
// Writes each configuration of `configs` to its file; files whose text would not change
// are left alone. kConfigFileUnwritable when a file cannot be written or a name, group
// or key cannot be stored as INI.
[[nodiscard]] int WriteSavedConfigs(const nlohmann::json& configs);
// A fresh manager: writes the state's factory configuration to disk unless a saved
// configuration already exists there. Failures are left for the next reload to report.
void SeedSavedConfigs(const nlohmann::json& state);

// The INI text of one configuration; nullopt when a group or key cannot be stored.
std::optional<std::string> IniText(const nlohmann::json& conf);
// Parses INI text into `conf`; false on a malformed line or bytes that are not UTF-8.
[[nodiscard]] bool ParseIni(std::string_view text, nlohmann::json& conf);

// Whether `dyn_conf modify` may store this key or value: nothing that would change the
// INI file's structure (line breaks, a key with "=" or one read as a comment or a
// section) and only UTF-8 text.
bool IsStorableKey(std::string_view key);
bool IsStorableValue(std::string_view value);

// ---- the applied configuration, as the records show it ----

// The items of a "," separated list; the empty text is the empty list.
std::vector<std::string> ListItems(const std::string& text);
// A value of one of the state's configurations ("applied", "dynamic", "factory"); the
// empty text when any level is missing.
std::string ConfigValue(const nlohmann::json& state, std::string_view which, std::string_view conf,
                        std::string_view group, std::string_view key);

// "WAN" exactly for members of the WAN failover list; then "Manual", "Multi-WAN", "LAN"
// (standalone), "LAN-Bridge"; "None" for an interface in no list.
std::string AppliedNetworkType(const nlohmann::json& state, const std::string& iface);
// 1-based place in the failover list; 0 when not in it.
uint32_t AppliedWanPriority(const nlohmann::json& state, const std::string& iface);
// The default route goes through the first member of the failover list that is
// connected (connection status 9); "" when none is.
std::string DefaultRouteInterface(const nlohmann::json& state);

// The interface's active profile: the first id of its applied "profile.failover-priority"
// that names an existing "Profile-<id>" group.
struct ActiveProfile {
  std::string name;             // "Profile-1"
  const nlohmann::json* keys;   // the group's keys; valid while the state is unchanged
};
std::optional<ActiveProfile> AppliedActiveProfile(const nlohmann::json& state, const std::string& iface);

}  // namespace orvel::zrbsim
