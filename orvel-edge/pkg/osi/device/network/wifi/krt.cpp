#include "orvel-edge/pkg/osi/device/network/wifi/krt.h"

namespace orvel::edge::osi::network::wifi {
namespace {

Result<ZRBConfig> FetchConfig(std::string_view iface) {
  auto conf = core::FetchConfigByName<ZRBConfig>(iface);
  if (!conf) return Fail(Wrap(conf.error(), "fetch settings for interface {}: {}", iface, conf.error()));
  return conf;
}

}  // namespace

Result<std::vector<Info>> KRT3Provider::GetInfos() const {
  auto ifaces = fetchZRBInterfaces();
  if (!ifaces) return Fail(Wrap(ifaces.error(), "fetch interfaces: {}", ifaces.error()));
  std::vector<Info> out;
  out.reserve(ifaces->size());
  for (const ZRBInterface& z : *ifaces) out.push_back(toInfo(z));
  return out;
}

Result<Info> KRT3Provider::GetInfoByName(std::string_view iface) const {
  auto z = core::FetchInterfaceByName<ZRBInterface>(iface);
  if (!z) return Fail(Wrap(z.error(), "fetch interface {}: {}", iface, z.error()));
  return toInfo(*z);
}

Result<std::vector<WiFiAP>> KRT3Provider::GetAPs(std::string_view iface) const {
  if (auto st = rescanAPs(iface); !st) return Fail(st.error());
  auto aps = fetchAPs(iface);
  if (!aps) return Fail(aps.error());
  std::vector<WiFiAP> out;
  out.reserve(aps->size());
  for (const ZRBWiFiAP& z : *aps) out.push_back(toAP(z));
  return out;
}

Result<Settings> KRT3Provider::GetSettings(std::string_view iface) const {
  auto conf = core::FetchConfigByName<ZRBConfig>(iface);
  if (!conf) return Fail(conf.error());
  auto type = core::ZRBGetNetworkType(iface);
  if (!type) return Fail(Wrap(type.error(), "get network type for interface {}: {}", iface, type.error()));
  std::vector<std::string> priority = core::PriorityNames(conf->Interface.failoverPriority);
  Settings s{.NetworkType = std::move(*type), .Profiles = toProfiles(conf->Profile, priority)};
  if (!priority.empty()) s.ProfileFailoverPriority = std::move(priority);
  s.DHCPServer.Enabled = conf->Interface.dhcpServerEnabled == "true";
  return s;
}

Result<std::vector<Profile>> KRT3Provider::GetProfiles(std::string_view iface) const {
  auto conf = FetchConfig(iface);
  if (!conf) return Fail(conf.error());
  return toProfiles(conf->Profile, core::PriorityNames(conf->Interface.failoverPriority));
}

Result<Profile> KRT3Provider::GetProfileByName(std::string_view iface, std::string_view profile) const {
  auto conf = FetchConfig(iface);
  if (!conf) return Fail(conf.error());
  for (const ZRBProfile& z : conf->Profile) {
    if (z.name == profile) return toProfile(z, core::PriorityNames(conf->Interface.failoverPriority));
  }
  return Fail(Errorf("profile {} not found", profile));
}

Status KRT3Provider::SetProfile(std::string_view iface, std::string_view profile, const Profile& p,
                                bool immediate) const {
  return core::SetProfilePairs(iface, profile, ZRBPairs(p), immediate);
}

Status KRT3Provider::SetProfiles(std::string_view iface, const std::vector<Profile>& profiles, bool immediate) const {
  return core::SetProfilesOf(iface, profiles, immediate);
}

Status KRT3Provider::CreateProfile(std::string_view iface, const Profile& profile, bool immediate) const {
  return core::CreateProfileOf(iface, profile, immediate);
}

Status KRT3Provider::DeleteProfile(std::string_view iface, std::string_view profile, bool immediate) const {
  return core::DeleteProfileOf(iface, profile, immediate);
}

Status KRT3Provider::SetSettings(std::string_view iface, const Settings& s, bool immediate) const {
  core::Pairs dhcp;
  if (s.DHCPServer.Enabled) dhcp.emplace_back("dhcp-server.enabled", *s.DHCPServer.Enabled ? "true" : "false");
  return core::SetSettingsOf(iface, s.NetworkType, s.ProfileFailoverPriority, dhcp, s.Profiles, immediate);
}

}  // namespace orvel::edge::osi::network::wifi
