// The daemon's only road to the connection manager's configuration: the interfaces it
// lists, the network type of each (the main configuration's five interface lists),
// each interface's configuration with its connection profiles, and the actions that
// put the configuration into effect, store it or return it to the default. Every
// operation runs `ov-connect-mgmt` (found through PATH) with a limit of 10 seconds and
// reads what it prints; nothing is cached.
//
//   auto type = core::ZRBGetNetworkType("LAN1");                 // "wan", "lan", ...
//   if (auto st = core::ZRBSetNetworkType("LAN2", core::kNetworkTypeWAN); !st) ...
//   auto ports = core::FetchInterfaces<ethernet::ZRBInterface>(
//       [](const core::ZRBBaseInterface& b) { return b.DeviceType == "Ethernet"; });
//   auto conf = core::FetchConfigByName<ethernet::ZRBConfig>("LAN1");
//
// Each kind instantiates the generic fetchers with its own records; a record type R
// needs `Status ReadJson(const nlohmann::json&, R&)` in its namespace (see cmdutils.h).
//
// Names handed to the utility as arguments (interfaces, configurations, profiles) must
// pass validation::ValidateArgName; a refused name runs nothing and gives
// validation::ErrInvalidName. Changes made here live in the manager's memory until
// ReloadZRBSetting and SaveZRBSetting run (the network apply).
//
// Thread safety: every function may run on any thread. The two network-type setters
// take one process-wide lock from reading the lists to their last write, so that two
// concurrent changes both land; nothing else here locks, and concurrent writes of one
// key leave the later value.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/internal/validation/names.h"

namespace orvel::edge::osi::network::core {

inline constexpr int kCommandTimeoutSeconds = 10;
inline constexpr std::string_view kProgram = "ov-connect-mgmt";
// The manager's own configuration, holding the interface lists.
inline constexpr std::string_view kMainConfiguration = "OrvelConnectionManager";
// Profiles are groups "Profile-<id>"; the utility's profile commands take the bare id.
inline constexpr std::string_view kProfilePrefix = "Profile-";

// `ZRBNetworkTypeEnum`: which of the main configuration's lists names an interface.
using ZRBNetworkTypeEnum = std::string;
inline constexpr std::string_view kNetworkTypeManual = "manual";
inline constexpr std::string_view kNetworkTypeMultiWAN = "multi-wan";
inline constexpr std::string_view kNetworkTypeWAN = "wan";
inline constexpr std::string_view kNetworkTypeLAN = "lan";
inline constexpr std::string_view kNetworkTypeLANBridge = "lan-bridge";
inline constexpr std::string_view kNetworkTypeNone = "none";

// The five lists of the main configuration, each interface names joined by ",".
struct ZRBMain {
  std::string ManualInterfaceList{};    // "manual.interface.list"
  std::string MultiWANInterfaceList{};  // "multi.wan.interface.list"
};
struct ZRBWAN {
  std::string FailoverInterfacePriority;  // "failover.interface.priority", first = highest
};
struct ZRBLAN {
  std::string BridgeInterfaceList{};      // "bridge.interface.list"
  std::string StandaloneInterfaceList{};  // "standalone.interface.list"
};
struct ZRBSetting {
  ZRBMain Main{};  // "MAIN"
  ZRBWAN WAN{};    // "WAN"
  ZRBLAN LAN{};    // "LAN"
};

// One element of `ls --json`.
struct ZRBBaseInterface {
  std::string Name{};         // "interfaceName"
  std::string DeviceName{};   // "deviceName"
  std::string DeviceType{};   // "deviceType": "Ethernet", "WiFi", "Modem"
  std::string NetworkType{};  // "networkType"
};

// The members `nwk_info <interface> --json -a` prints of every interface, whatever its
// kind; each kind's ZRBInterface adds its own after them.
struct ZRBInterfaceHead {
  std::string interfaceName{}, deviceName{}, networkType{}, networkIfname{}, macAddress{}, connectionStatus{},
      ipMethod{}, profile{};
  std::string ipv4Method{}, ipv4Address{}, ipv4Netmask{}, ipv4Gateway{}, ipv4PrimaryDNS{}, ipv4SecondaryDNS{};
  std::string ipv6Method{}, ipv6Address{}, ipv6Netmask{}, ipv6Gateway{}, ipv6PrimaryDNS{}, ipv6SecondaryDNS{};
};

struct ZRBGPSCapability {
  std::string GPSCapability{};  // "gpsCapability"
};
struct ZRBGPSState {
  std::string GPSState{};  // "gpsState"
};

[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBSetting& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBBaseInterface& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBGPSCapability& out);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBGPSState& out);
// The head's members, read into the kind's record `r`, which goes on with its own:
//   JsonRecord r(v, "ZRBInterface");
//   return core::ReadInterfaceHead(r, out).Field("linkSpeed", out.linkSpeed).Finish();
JsonRecord& ReadInterfaceHead(JsonRecord& r, ZRBInterfaceHead& out);

// An interface's configuration as `dyn_conf list <interface> --json` prints it: the group
// "Interface" and the list "Profile", with each kind's own records of the keys it reads.
template <class InterfaceRecord, class ProfileRecord>
struct ZRBConfigOf {
  InterfaceRecord Interface{};
  std::vector<ProfileRecord> Profile{};
};

template <class I, class P>
[[nodiscard]] Status ReadJson(const nlohmann::json& v, ZRBConfigOf<I, P>& out) {
  return JsonRecord(v, "ZRBConfig")
      .Field("Interface", [&](const nlohmann::json& m) { return ReadJson(m, out.Interface); })
      .Field("Profile", [&](const nlohmann::json& m) { return cmdutils::ReadJson(m, out.Profile); })
      .Finish();
}

// Answers whether an interface of `ls` is wanted.
using Filter = std::function<bool(const ZRBBaseInterface&)>;

// ---- the interface lists ----

// Whether one element of the "," separated `list` equals `name` exactly (case counts,
// no trimming); the empty list holds nothing.
bool containsInterface(std::string_view list, std::string_view name);
// `list` without the first element equal to `name`; unchanged when it holds none.
std::string removeInterface(std::string_view list, std::string_view name);

[[nodiscard]] Result<ZRBSetting> FetchZRBSetting();
// The type of the first list that names the interface, in the order manual, multi-wan,
// wan, then either LAN list as "lan"; "none" when no list does.
[[nodiscard]] Result<ZRBNetworkTypeEnum> ZRBGetNetworkType(std::string_view iface);
// Moves the interface to the end of the type's list ("none": out of every list) and
// writes all five lists. An unknown type writes nothing.
[[nodiscard]] Status ZRBSetNetworkType(std::string_view iface, std::string_view type);
// Makes the type's list exactly `names`, in order, taking them out of the other lists;
// members left out of it end in no list. No name: nothing runs.
[[nodiscard]] Status ZRBSetNetworkTypeList(const std::vector<std::string>& names, std::string_view type);
// The type's list, split at ","; "none" and unknown types are refused.
[[nodiscard]] Result<std::vector<std::string>> ZRBGetNetworkTypeList(std::string_view type);

// ---- configurations and profiles ----

// `dyn_conf modify <configuration> <group> <key> <value>`; the value is stored as given,
// also when it begins with "-" or is "--".
[[nodiscard]] Status ConfigureZRBProfile(std::string_view configuration, std::string_view group, std::string_view key,
                                         std::string_view value);
// `dyn_conf profile <interface> add|del <id>`; `profile` is "Profile-<id>" or the id.
[[nodiscard]] Status AddZRBProfile(std::string_view iface, std::string_view profile);
[[nodiscard]] Status DeleteZRBProfile(std::string_view iface, std::string_view profile);

// ---- apply, store, reset ----

// `reload -d`: the in-memory configuration takes effect.
[[nodiscard]] Status ReloadZRBSetting();
// `dyn_conf save`: the in-memory configuration is stored.
[[nodiscard]] Status SaveZRBSetting();
// `default`, then (only when it succeeded) `reload`.
[[nodiscard]] Status ResetZRBSetting();

// ---- GPS of a modem ----

[[nodiscard]] Result<std::string> FetchGPSCapabilityByName(std::string_view iface);
[[nodiscard]] Result<std::string> FetchGPSStateByName(std::string_view iface);

// ---- interfaces ----

// The names of the interfaces `filter` accepts, in the order `ls` prints them.
[[nodiscard]] Result<std::vector<std::string>> FetchNamesWithFilter(const Filter& filter);

// `nwk_info <interface> --json -a` read into the kind's record.
template <class T>
[[nodiscard]] Result<T> FetchInterfaceByName(std::string_view iface) {
  if (auto st = validation::ValidateArgName(iface); !st) return Fail(st.error());
  return cmdutils::FetchJSON<T>({std::string(kProgram), "nwk_info", std::string(iface), "--json", "-a"},
                                kCommandTimeoutSeconds);
}

// Every accepted interface read with FetchInterfaceByName, one after another; none
// accepted: an empty list, and no `nwk_info` runs.
template <class T>
[[nodiscard]] Result<std::vector<T>> FetchInterfaces(const Filter& filter) {
  auto names = FetchNamesWithFilter(filter);
  if (!names) return Fail(Wrap(names.error(), "failed to fetch ZRB interfaces: {}", names.error()));
  std::vector<T> out;
  out.reserve(names->size());
  for (const std::string& name : *names) {
    auto one = FetchInterfaceByName<T>(name);
    if (!one) return Fail(Wrap(one.error(), "failed to fetch ZRB interface {}: {}", name, one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// `dyn_conf list <configuration> --json` read into the kind's record.
template <class T>
[[nodiscard]] Result<T> FetchConfigByName(std::string_view configuration) {
  if (auto st = validation::ValidateArgName(configuration); !st) return Fail(st.error());
  return cmdutils::FetchJSON<T>({std::string(kProgram), "dyn_conf", "list", std::string(configuration), "--json"},
                                kCommandTimeoutSeconds);
}

}  // namespace orvel::edge::osi::network::core
