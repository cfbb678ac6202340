// The commands behind the Ethernet provider.
#include "common/jsonread.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "orvel-edge/pkg/osi/device/network/ethernet/krt.h"

namespace orvel::edge::osi::network::ethernet {

Status ReadJson(const nlohmann::json& v, ZRBInterface& out) {
  JsonRecord r(v, "ZRBInterface");
  // The shared head is read first and the link's fields join the same chain, so one Finish gives
  // the status for both parts.
  return core::ReadInterfaceHead(r, out)
      .Field("linkSpeed", out.linkSpeed)
      .Field("linkDetected", out.linkDetected)
      .Field("linkAutoneg", out.linkAutoneg)
      .Field("duplex", out.duplex)
      .Finish();
}

Status ReadJson(const nlohmann::json& v, ZRBProfileInterface& out) {
  // The values stay text here; toDHCPServer gives "true" and the "start,end" range their meaning.
  return JsonRecord(v, "ZRBProfileInterface")
      .Field("activated", out.activated)
      .Field("profile.failover-priority", out.failoverPriority)
      .Field("dhcp-server.enabled", out.dhcpServerEnabled)
      .Field("dhcp-server.ip-lease-range", out.dhcpServerIPLeaseRange)
      .Field("dhcp-server.ip-lease-time", out.dhcpServerIPLeaseTime)
      .Finish();
}

Status ReadJson(const nlohmann::json& v, ZRBProfile& out) { return core::ReadZRBProfile(v, out); }

Status ReadJson(const nlohmann::json& v, QUBTInterface& out) {
  return JsonRecord(v, "QUBTInterface")
      .Field("name", out.name)
      .Field("deviceName", out.deviceName)
      .Field("ioState", out.ioState)
      .Finish();
}

// The device type picks the ports out of the listed interfaces. A device without any gives an
// empty list, not an error.
Result<std::vector<ZRBInterface>> fetchZRBInterfaces() {
  return core::FetchInterfaces<ZRBInterface>(
      [](const core::ZRBBaseInterface& b) { return b.DeviceType == "Ethernet"; });
}

Result<QUBTInterface> fetchQUBTInterfaceByName(std::string_view iface) {
  // The name becomes a command argument, so it is checked before a tool is started; a refused name
  // returns the check's own error.
  if (auto st = validation::ValidateArgName(iface); !st) return Fail(st.error());
  return cmdutils::FetchJSON<QUBTInterface>({"ov-interface-mgmt", "ethernet", std::string(iface), "--json"},
                                            core::kCommandTimeoutSeconds);
}

// The state goes to the tool as given: SetIOStateByName has already dropped "" and "N/A" and made
// sure the port has a switchable state.
Status setQUBTIOState(std::string_view iface, std::string_view state) {
  if (auto st = validation::ValidateArgName(iface); !st) return st;
  cmdutils::ExecResult r = cmdutils::ExecWithTimeout(
      core::kCommandTimeoutSeconds,
      {"ov-interface-mgmt", "ethernet", std::string(iface), "set_io_state", std::string(state)});
  // The tool's output goes into the message because the error alone gives just the exit: status 3
  // with the output "busy" ends in "exit status 3, log: busy".
  if (r.error) return Fail(Wrap(*r.error, "failed to set iostate for {}: {}, log: {}", iface, *r.error, r.output));
  return {};
}

}  // namespace orvel::edge::osi::network::ethernet
