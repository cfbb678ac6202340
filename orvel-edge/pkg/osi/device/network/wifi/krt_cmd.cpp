// The commands behind the Wi-Fi provider.
#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/network/wifi/krt.h"

namespace orvel::edge::osi::network::wifi {

Status ReadJson(const nlohmann::json& v, ZRBInterface& out) {
  JsonRecord r(v, "ZRBInterface");
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"interfaceName", &out.interfaceName},
           {"deviceName", &out.deviceName},
           {"networkType", &out.networkType},
           {"networkIfname", &out.networkIfname},
           {"macAddress", &out.macAddress},
           {"connectionStatus", &out.connectionStatus},
           {"ipMethod", &out.ipMethod},
           {"profile", &out.profile},
           {"ipv4Method", &out.ipv4Method},
           {"ipv4Address", &out.ipv4Address},
           {"ipv4Netmask", &out.ipv4Netmask},
           {"ipv4Gateway", &out.ipv4Gateway},
           {"ipv4PrimaryDNS", &out.ipv4PrimaryDNS},
           {"ipv4SecondaryDNS", &out.ipv4SecondaryDNS},
           {"ipv6Method", &out.ipv6Method},
           {"ipv6Address", &out.ipv6Address},
           {"ipv6Netmask", &out.ipv6Netmask},
           {"ipv6Gateway", &out.ipv6Gateway},
           {"ipv6PrimaryDNS", &out.ipv6PrimaryDNS},
           {"ipv6SecondaryDNS", &out.ipv6SecondaryDNS},
           {"ssid", &out.ssid},
           {"bssid", &out.bssid},
           {"secureMode", &out.secureMode},
           {"operationMode", &out.operationMode},
           {"signal", &out.signal},
           {"frequencyBand", &out.frequencyBand},
       }) {
    r.Field(key, *field);
  }
  return r.Field("channel", out.channel).Finish();
}

Status ReadJson(const nlohmann::json& v, ZRBWiFiAP& out) {
  return JsonRecord(v, "ZRBWiFiAP")
      .Field("bssid", out.bssid)
      .Field("ssid", out.ssid)
      .Field("secureMode", out.secureMode)
      .Field("frequencyBand", out.frequencyBand)
      .Field("signal", out.signal)
      .Field("rssi", out.rssi)
      .Finish();
}

Status ReadJson(const nlohmann::json& v, ZRBProfileInterface& out) {
  return JsonRecord(v, "ZRBProfileInterface")
      .Field("activated", out.activated)
      .Field("profile.failover-priority", out.failoverPriority)
      .Field("dhcp-server.enabled", out.dhcpServerEnabled)
      .Finish();
}

Status ReadJson(const nlohmann::json& v, ZRBProfile& out) {
  return JsonRecord(v, "ZRBProfile")
      .Field("name", out.name)
      .Field("ip-method", out.ipMethod)
      .Field("ipv4-method", out.ipv4Method)
      .Field("ipv4-address", out.ipv4Address)
      .Field("ipv4-netmask", out.ipv4Netmask)
      .Field("ipv4-gateway", out.ipv4Gateway)
      .Field("primary-dns", out.primaryDNS)
      .Field("secondary-dns", out.secondaryDNS)
      .Field("ipv6-method", out.ipv6Method)
      .Field("Mode", out.Mode)
      .Field("SSID", out.SSID)
      .Field("APBand", out.APBand)
      .Field("connection.check-method", out.checkMethod)
      .Field("connection.check-alive-interval", out.checkAliveInterval)
      .Field("ping.timeout", out.pingTimeout)
      .Field("ping.ipv4-target-host", out.pingIPv4TargetHost)
      .Field("ping.ipv6-target-host", out.pingIPv6TargetHost)
      .Finish();
}

Result<std::vector<ZRBInterface>> fetchZRBInterfaces() {
  return core::FetchInterfaces<ZRBInterface>([](const core::ZRBBaseInterface& b) { return b.DeviceType == "WiFi"; });
}

Status rescanAPs(std::string_view iface) {
  if (auto st = validation::ValidateArgName(iface); !st) return st;
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(core::kCommandTimeoutSeconds,
                                                     {std::string(core::kProgram), "wifi", "rescan", std::string(iface)});
  if (r.error) return Fail(Wrap(*r.error, "failed to rescan APs: {}, log: {}", *r.error, r.output));
  return {};
}

Result<std::vector<ZRBWiFiAP>> fetchAPs(std::string_view iface) {
  if (auto st = validation::ValidateArgName(iface); !st) return Fail(st.error());
  return cmdutils::FetchJSON<std::vector<ZRBWiFiAP>>(
      {std::string(core::kProgram), "wifi", "ap_list", std::string(iface), "--json"}, core::kCommandTimeoutSeconds);
}

}  // namespace orvel::edge::osi::network::wifi
