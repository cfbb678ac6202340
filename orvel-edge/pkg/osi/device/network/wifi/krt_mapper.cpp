// From what the utility prints to the REST records.
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/osi/device/network/wifi/krt.h"

namespace orvel::edge::osi::network::wifi {
namespace {

const edgef::Logger kLog("wifi");

}  // namespace

Info toInfo(const ZRBInterface& z) {
  Info i;
  i.Name = z.interfaceName;
  i.DeviceName = z.networkIfname;
  i.MACAddress = z.macAddress;
  i.ConnectionStatus = core::ToLower(z.connectionStatus);
  i.NetworkType = core::ToLower(z.networkType);
  i.IPMethod = core::ToLower(z.ipMethod);
  i.Profile = z.profile;
  i.IPV4 = {z.ipv4Method, z.ipv4Address, z.ipv4Netmask, z.ipv4Gateway, z.ipv4PrimaryDNS, z.ipv4SecondaryDNS};
  i.IPV6 = {z.ipv6Method, z.ipv6Address, z.ipv6Netmask, z.ipv6Gateway, z.ipv6PrimaryDNS, z.ipv6SecondaryDNS};
  i.WiFi = {z.ssid, z.bssid, z.secureMode, z.operationMode, z.signal, z.frequencyBand, z.channel};
  return i;
}

WiFiAP toAP(const ZRBWiFiAP& z) { return {z.bssid, z.ssid, z.secureMode, z.frequencyBand, z.signal, z.rssi}; }

Profile toProfile(const ZRBProfile& z, const std::vector<std::string>& priority) {
  Profile p;
  core::ReadCheckNumbers(p.ConnectivityCheck, z.pingTimeout, z.checkAliveInterval, kLog);
  p.Name = z.name;
  p.Active = core::IsActive(z.name, priority);
  p.IPMethod = core::ToLower(z.ipMethod);
  p.IPv4 = {z.ipv4Method, z.ipv4Netmask, z.ipv4Address, z.ipv4Gateway, z.primaryDNS, z.secondaryDNS};
  p.IPv6.Method = z.ipv6Method;
  p.WiFi.SSID = z.SSID;  // the password stays absent
  p.ConnectivityCheck.Method = z.checkMethod;
  p.ConnectivityCheck.PingIPv4TargetHost = z.pingIPv4TargetHost;
  p.ConnectivityCheck.PingIPv6TargetHost = z.pingIPv6TargetHost;
  return p;
}

std::vector<Profile> toProfiles(const std::vector<ZRBProfile>& profiles, const std::vector<std::string>& priority) {
  std::vector<Profile> out;
  out.reserve(profiles.size());
  for (const ZRBProfile& z : profiles) out.push_back(toProfile(z, priority));
  core::SortProfiles(out, priority);
  return out;
}

}  // namespace orvel::edge::osi::network::wifi
