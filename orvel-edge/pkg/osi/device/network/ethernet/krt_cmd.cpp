// The commands behind the Ethernet provider.
#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/network/ethernet/krt.h"

namespace orvel::edge::osi::network::ethernet {

Status ReadJson(const nlohmann::json& v, ZRBInterface& out) {
  return JsonRecord(v, "ZRBInterface")
      .Field("interfaceName", out.interfaceName)
      .Field("deviceName", out.deviceName)
      .Field("networkType", out.networkType)
      .Field("networkIfname", out.networkIfname)
      .Field("macAddress", out.macAddress)
      .Field("connectionStatus", out.connectionStatus)
      .Field("ipMethod", out.ipMethod)
      .Field("profile", out.profile)
      .Field("ipv4Method", out.ipv4Method)
      .Field("ipv4Netmask", out.ipv4Netmask)
      .Field("ipv4Address", out.ipv4Address)
      .Field("ipv4Gateway", out.ipv4Gateway)
      .Field("ipv4PrimaryDNS", out.ipv4PrimaryDNS)
      .Field("ipv4SecondaryDNS", out.ipv4SecondaryDNS)
      .Field("ipv6Method", out.ipv6Method)
      .Field("ipv6Address", out.ipv6Address)
      .Field("ipv6Netmask", out.ipv6Netmask)
      .Field("ipv6Gateway", out.ipv6Gateway)
      .Field("ipv6PrimaryDNS", out.ipv6PrimaryDNS)
      .Field("ipv6SecondaryDNS", out.ipv6SecondaryDNS)
      .Field("linkSpeed", out.linkSpeed)
      .Field("linkDetected", out.linkDetected)
      .Field("linkAutoneg", out.linkAutoneg)
      .Field("duplex", out.duplex)
      .Finish();
}

Status ReadJson(const nlohmann::json& v, ZRBProfileInterface& out) {
  return JsonRecord(v, "ZRBProfileInterface")
      .Field("activated", out.activated)
      .Field("profile.failover-priority", out.failoverPriority)
      .Field("dhcp-server.enabled", out.dhcpServerEnabled)
      .Field("dhcp-server.ip-lease-range", out.dhcpServerIPLeaseRange)
      .Field("dhcp-server.ip-lease-time", out.dhcpServerIPLeaseTime)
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
      .Field("connection.check-method", out.checkMethod)
      .Field("connection.check-alive-interval", out.checkAliveInterval)
      .Field("ping.timeout", out.pingTimeout)
      .Field("ping.ipv4-target-host", out.pingIPv4TargetHost)
      .Field("ping.ipv6-target-host", out.pingIPv6TargetHost)
      .Finish();
}

Status ReadJson(const nlohmann::json& v, QUBTInterface& out) {
  return JsonRecord(v, "QUBTInterface")
      .Field("name", out.name)
      .Field("deviceName", out.deviceName)
      .Field("ioState", out.ioState)
      .Finish();
}

Result<std::vector<ZRBInterface>> fetchZRBInterfaces() {
  return core::FetchInterfaces<ZRBInterface>(
      [](const core::ZRBBaseInterface& b) { return b.DeviceType == "Ethernet"; });
}

Result<QUBTInterface> fetchQUBTInterfaceByName(std::string_view iface) {
  if (auto st = validation::ValidateArgName(iface); !st) return Fail(st.error());
  return cmdutils::FetchJSON<QUBTInterface>({"ov-interface-mgmt", "ethernet", std::string(iface), "--json"},
                                            core::kCommandTimeoutSeconds);
}

Status setQUBTIOState(std::string_view iface, std::string_view state) {
  if (auto st = validation::ValidateArgName(iface); !st) return st;
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(
      core::kCommandTimeoutSeconds,
      {"ov-interface-mgmt", "ethernet", std::string(iface), "set_io_state", std::string(state)});
  if (r.error) return Fail(Wrap(*r.error, "failed to set iostate for {}: {}, log: {}", iface, *r.error, r.output));
  return {};
}

}  // namespace orvel::edge::osi::network::ethernet
