/*
 * Answers the Wi-Fi reads and scans by fetching the utility's raw records and mapping them to REST
 * records, and hands settings writes to core::SetSettingsOf. Errors from a fetch end the call
 * before any mapping, so callers get a full result or none.
 */
#include "orvel-edge/pkg/osi/device/network/wifi/krt.h"

namespace orvel::edge::osi::network::wifi {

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
  // The rescan has to come first, so that the list read next reflects it; if it fails, no list is
  // read.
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
  Settings s = SettingsFrom(*conf, std::move(*type));
  // The configuration holds the flag as text. Anything but exactly "true", the empty string
  // included, reads as false, so a successful read leaves Enabled set.
  s.DHCPServer.Enabled = conf->Interface.dhcpServerEnabled == "true";
  return s;
}

Status KRT3Provider::SetSettings(std::string_view iface, const Settings& s, bool immediate) const {
  core::Pairs dhcp;
  // An absent flag adds no pair, so the DHCP server key is not written; false is a given value and
  // is written as "false".
  if (s.DHCPServer.Enabled) dhcp.emplace_back("dhcp-server.enabled", *s.DHCPServer.Enabled ? "true" : "false");
  return core::SetSettingsOf(iface, s.NetworkType, s.ProfileFailoverPriority, dhcp, s.Profiles, immediate);
}

}  // namespace orvel::edge::osi::network::wifi
