/*
 * Answers for the modems by joining the connection manager's record of each with the interface
 * manager's, which supplies the SIM slot count. Both sources must answer, and a failure is
 * returned with the step that failed put before it. Changes to settings go to the shared core
 * code.
 */
#include "orvel-edge/pkg/osi/device/network/cellular/krt.h"

namespace orvel::edge::osi::network::cellular {

Result<std::vector<Info>> KRT3Provider::GetInfos() const {
  auto ifaces = fetchZRBInterfaces();
  if (!ifaces) return Fail(Wrap(ifaces.error(), "fetch interfaces: {}", ifaces.error()));
  // With no modem the second tool is not asked, so its failure cannot spoil an empty answer.
  if (ifaces->empty()) return std::vector<Info>{};
  auto qubts = fetchQUBTInterfaces();
  if (!qubts) return Fail(Wrap(qubts.error(), "fetch QUBT interfaces: {}", qubts.error()));
  return toInfos(*ifaces, *qubts);
}

Result<Info> KRT3Provider::GetInfoByName(std::string_view iface) const {
  auto z = core::FetchInterfaceByName<ZRBInterface>(iface);
  if (!z) return Fail(Wrap(z.error(), "fetch interface {}: {}", iface, z.error()));
  // Stricter than GetInfos, where a modem without a matching record merely shows 0 slots: here a
  // failed lookup fails the call.
  auto q = fetchQUBTInterfaceByName(iface);
  if (!q) return Fail(Wrap(q.error(), "fetch QUBT interface {}: {}", iface, q.error()));
  return toInfo(*q, *z);
}

Result<Settings> KRT3Provider::GetSettings(std::string_view iface) const {
  auto conf = FetchConfig(iface);
  if (!conf) return Fail(conf.error());
  auto type = core::ZRBGetNetworkType(iface);
  if (!type) return Fail(Wrap(type.error(), "get network type for interface {}: {}", iface, type.error()));
  return SettingsFrom(*conf, std::move(*type));
}

Status KRT3Provider::SetSettings(std::string_view iface, const Settings& s, bool immediate) const {
  return core::SetSettingsOf(iface, s.NetworkType, s.ProfileFailoverPriority, {}, s.Profiles, immediate);
}

}  // namespace orvel::edge::osi::network::cellular
