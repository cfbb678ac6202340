// The WAN route list: which interfaces serve as WAN uplinks, in which priority, and which
// of them carries the default route (the connection manager's live view), and the
// configured WAN failover order (its "failover.interface.priority").
//
//   route::KRT3Provider provider;                       // krt.h
//   auto info = provider.GetInfo();                     // live view
//   auto st = provider.SetSettings({.RouteList = std::vector<std::string>{"LAN2", "LAN1"}}, false);
//   if (!st && st.error().Is(route::ErrRouteInterfaceNotFound)) ...   // a request fault
//
// Records are plain values. Providers hold no state; any number of them may be used from
// any threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace orvel::edge::osi::network::route {

// A name of the route list that no Ethernet, Wi-Fi or modem interface has.
inline const Error ErrRouteInterfaceNotFound = Error::New("route interface not found");

struct RouteInterface {
  std::string Name{};
  std::string DeviceType{};  // "Ethernet", "WiFi", "Modem"
  int64_t Priority = 0;
};

struct Info {
  std::optional<RouteInterface> DefaultRoute{};      // null when no interface has it
  std::optional<std::vector<RouteInterface>> RouteList{};  // null when no interface is WAN
};

struct Settings {
  std::optional<std::vector<std::string>> RouteList{};  // required in a request; [] is accepted
};

// {"defaultRoute", "routeList"} and {"routeList"}.
nlohmann::ordered_json ToJson(const Info& v);
nlohmann::ordered_json ToJson(const Settings& v);
[[nodiscard]] Status ReadJson(const nlohmann::json& v, Settings& out);

class Provider {
 public:
  virtual ~Provider() = default;
  [[nodiscard]] virtual Result<Info> GetInfo() const = 0;
  [[nodiscard]] virtual Result<Settings> GetSettings() const = 0;
  // Checks every name before anything is written.
  [[nodiscard]] virtual Status SetSettings(const Settings& settings, bool immediate) const = 0;
};

}  // namespace orvel::edge::osi::network::route
