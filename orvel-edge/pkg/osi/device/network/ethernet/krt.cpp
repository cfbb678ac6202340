/*
 * Reads pass what the tools print through the mappers into the REST records; writes turn a request
 * into key and value pairs for the connection-manager layer. Settings take two reads, the port's
 * configuration and its network type, and fail if either one does. An I/O state write reads the
 * current state first, so that a port without one is refused before the tool is asked to change
 * it.
 */
#include "orvel-edge/pkg/osi/device/network/ethernet/krt.h"

namespace orvel::edge::osi::network::ethernet {

Result<std::vector<Info>> KRT3Provider::GetInfos() const {
  auto ifaces = fetchZRBInterfaces();
  if (!ifaces) return Fail(Wrap(ifaces.error(), "fetch interfaces: {}", ifaces.error()));
  return toInfos(*ifaces);
}

Result<Info> KRT3Provider::GetInfoByName(std::string_view iface) const {
  auto z = core::FetchInterfaceByName<ZRBInterface>(iface);
  if (!z) return Fail(Wrap(z.error(), "fetch interface {}: {}", iface, z.error()));
  return toInfo(*z);
}

Result<Settings> KRT3Provider::GetSettings(std::string_view iface) const {
  auto conf = core::FetchConfigByName<ZRBConfig>(iface);
  // Passed on without a prefix, so the caller sees the bare read error, while a failed network
  // type below names its step and the port.
  if (!conf) return Fail(conf.error());
  auto type = core::ZRBGetNetworkType(iface);
  if (!type) return Fail(Wrap(type.error(), "failed to get network type for {}: {}", iface, type.error()));
  Settings s = SettingsFrom(*conf, std::move(*type));
  s.DHCPServer = toDHCPServer(conf->Interface);
  return s;
}

Status KRT3Provider::SetSettings(std::string_view iface, const Settings& s, bool immediate) const {
  core::Pairs dhcp;
  // A given false is written as "false"; only an absent member adds no pair.
  if (s.DHCPServer.Enabled) dhcp.emplace_back("dhcp-server.enabled", *s.DHCPServer.Enabled ? "true" : "false");
  if (s.DHCPServer.IPLeaseTime) dhcp.emplace_back("dhcp-server.ip-lease-time", *s.DHCPServer.IPLeaseTime);
  // The range is one value: one end alone writes nothing.
  if (s.DHCPServer.IPLeaseStart && s.DHCPServer.IPLeaseEnd) {
    dhcp.emplace_back("dhcp-server.ip-lease-range", *s.DHCPServer.IPLeaseStart + "," + *s.DHCPServer.IPLeaseEnd);
  }
  return core::SetSettingsOf(iface, s.NetworkType, s.ProfileFailoverPriority, dhcp, s.Profiles, immediate);
}

Result<IOState> KRT3Provider::GetIOStateByName(std::string_view iface) const {
  auto q = fetchQUBTInterfaceByName(iface);
  if (!q) return Fail(Wrap(q.error(), "fetch QUBT interface {}: {}", iface, q.error()));
  return IOState{.State = q->ioState, .Supported = q->ioState != kIOStateNotAvailable};
}

Status KRT3Provider::SetIOStateByName(std::string_view iface, const IOState& state) const {
  auto current = GetIOStateByName(iface);
  if (!current) return Fail(Wrap(current.error(), "failed to get iostate for {}: {}", iface, current.error()));
  if (!current->Supported) return Fail(Errorf("iostate is not supported for {}", iface));
  // Nothing to change, so no write. This comes after the support test, so even an empty state
  // fails on a port without an I/O state.
  if (state.State.empty() || state.State == kIOStateNotAvailable) return {};
  return setQUBTIOState(iface, state.State);
}

}  // namespace orvel::edge::osi::network::ethernet
