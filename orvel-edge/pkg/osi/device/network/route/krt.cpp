/*
 * Reads the WAN uplinks from the connection manager into a route list, and stores a new failover
 * order there. The live view runs from core::FetchInterfaces through toInfo, while the configured
 * order is read and written as the network-type list for kNetworkTypeWAN, so the two come from
 * separate queries. A write lists the interfaces, checks the names against them, stores the list
 * and applies it on request; a failing step returns at once, so the later ones do not run.
 */
#include "orvel-edge/pkg/osi/device/network/route/krt.h"

#include <algorithm>

#include "common/jsonread.h"
#include "orvel-edge/pkg/osi/device/network/core/profiles.h"
#include "orvel-edge/pkg/osi/device/network/core/zrb.h"

namespace orvel::edge::osi::network::route {
namespace {

using nlohmann::ordered_json;

ordered_json ToJson(const RouteInterface& r) {
  return {{"name", r.Name}, {"deviceType", r.DeviceType}, {"priority", r.Priority}};
}

// Selects by device type, not by network type, so SetSettings also accepts the name of an
// interface that is not a WAN uplink yet.
bool IsRoutable(const core::ZRBBaseInterface& b) {
  return b.DeviceType == "WiFi" || b.DeviceType == "Ethernet" || b.DeviceType == "Modem";
}

}  // namespace

ordered_json ToJson(const Info& v) {
  // Starts as null so that an absent list is written as null, not as [].
  ordered_json list = nullptr;
  if (v.RouteList) {
    list = ordered_json::array();
    for (const RouteInterface& r : *v.RouteList) list.push_back(ToJson(r));
  }
  return {{"defaultRoute", v.DefaultRoute ? ToJson(*v.DefaultRoute) : ordered_json(nullptr)},
          {"routeList", std::move(list)}};
}

ordered_json ToJson(const Settings& v) {
  return {{"routeList", core::OrNull(v.RouteList)}};
}

Status ReadJson(const nlohmann::json& v, Settings& out) {
  return JsonRecord(v, "Settings").Field("routeList", out.RouteList).Finish();
}

Status ReadJson(const nlohmann::json& v, ZRBInterface& out) {
  return JsonRecord(v, "ZRBInterface")
      .Field("interfaceName", out.interfaceName)
      .Field("deviceType", out.deviceType)
      .Field("networkType", out.networkType)
      .Field("wanPriority", out.wanPriority)
      .Field("defaultRoute", out.defaultRoute)
      .Finish();
}

Info toInfo(const std::vector<ZRBInterface>& wan) {
  Info info;
  if (wan.empty()) return info;
  std::vector<RouteInterface> list;
  for (const ZRBInterface& z : wan) {
    RouteInterface r{z.interfaceName, z.deviceType, z.wanPriority};
    // Copied before the move below empties r. A later carrier overwrites an earlier one, and
    // "later" means input order, as the sort has not run yet.
    if (z.defaultRoute) info.DefaultRoute = r;
    list.push_back(std::move(r));
  }
  // The lowest number comes first, and the stable sort keeps interfaces of equal priority in the
  // order they were read.
  std::stable_sort(list.begin(), list.end(),
                   [](const RouteInterface& a, const RouteInterface& b) { return a.Priority < b.Priority; });
  info.RouteList = std::move(list);
  return info;
}

Result<Info> KRT3Provider::GetInfo() const {
  auto wan = core::FetchInterfaces<ZRBInterface>([](const core::ZRBBaseInterface& b) { return b.NetworkType == "WAN"; });
  if (!wan) return Fail(Wrap(wan.error(), "fetch interfaces: {}", wan.error()));
  return toInfo(*wan);
}

Result<Settings> KRT3Provider::GetSettings() const {
  auto list = core::ZRBGetNetworkTypeList(core::kNetworkTypeWAN);
  if (!list) return Fail(Wrap(list.error(), "get network type list: {}", list.error()));
  return Settings{.RouteList = std::move(*list)};
}

Status KRT3Provider::SetSettings(const Settings& settings, bool immediate) const {
  auto ifaces = core::FetchInterfaces<ZRBInterface>(IsRoutable);
  if (!ifaces) return Fail(Wrap(ifaces.error(), "fetch interfaces: {}", ifaces.error()));
  // Comes before the name check, so even an empty list is refused when there is no interface.
  if (ifaces->empty()) return Fail(Error::New("no ZRB interfaces found"));
  // An absent list is handled as an empty one: the loop has nothing to check and the empty list is
  // stored.
  const std::vector<std::string> names = settings.RouteList.value_or(std::vector<std::string>{});
  for (const std::string& name : names) {
    const bool known = std::any_of(ifaces->begin(), ifaces->end(),
                                   [&](const ZRBInterface& z) { return z.interfaceName == name; });
    if (!known) {
      // Wrapping the shared error lets callers recognise it with Is(), while the text names the
      // interface, as in "route interface not found: interface LAN9 not found".
      return Fail(Wrap(ErrRouteInterfaceNotFound, "{}: interface {} not found", ErrRouteInterfaceNotFound, name));
    }
  }
  if (auto st = core::ZRBSetNetworkTypeList(names, core::kNetworkTypeWAN); !st) {
    return Fail(Wrap(st.error(), "set network type list: {}", st.error()));
  }
  return core::ApplyIfImmediate(immediate);
}

}  // namespace orvel::edge::osi::network::route
