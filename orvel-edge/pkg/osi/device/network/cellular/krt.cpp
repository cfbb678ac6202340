#include "orvel-edge/pkg/osi/device/network/cellular/krt.h"

namespace orvel::edge::osi::network::cellular {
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
  if (ifaces->empty()) return std::vector<Info>{};
  auto qubts = fetchQUBTInterfaces();
  if (!qubts) return Fail(Wrap(qubts.error(), "fetch QUBT interfaces: {}", qubts.error()));
  return toInfos(*ifaces, *qubts);
}

Result<Info> KRT3Provider::GetInfoByName(std::string_view iface) const {
  auto z = core::FetchInterfaceByName<ZRBInterface>(iface);
  if (!z) return Fail(Wrap(z.error(), "fetch interface {}: {}", iface, z.error()));
  auto q = fetchQUBTInterfaceByName(iface);
  if (!q) return Fail(Wrap(q.error(), "fetch QUBT interface {}: {}", iface, q.error()));
  return toInfo(*q, *z);
}

Result<Settings> KRT3Provider::GetSettings(std::string_view iface) const {
  auto conf = FetchConfig(iface);
  if (!conf) return Fail(conf.error());
  auto type = core::ZRBGetNetworkType(iface);
  if (!type) return Fail(Wrap(type.error(), "get network type for interface {}: {}", iface, type.error()));
  std::vector<std::string> priority = core::PriorityNames(conf->Interface.failoverPriority);
  Settings s{.NetworkType = std::move(*type), .Profiles = toProfiles(conf->Profile, priority)};
  if (!priority.empty()) s.ProfileFailoverPriority = std::move(priority);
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
  return core::SetSettingsOf(iface, s.NetworkType, s.ProfileFailoverPriority, {}, s.Profiles, immediate);
}

}  // namespace orvel::edge::osi::network::cellular
