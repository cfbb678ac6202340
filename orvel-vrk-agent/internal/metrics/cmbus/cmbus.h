// The agent's side of the connection manager's service on the system bus: the change
// signals of its manager and interface objects, and property reads. The bus address
// comes from DBUS_SYSTEM_BUS_ADDRESS (the system bus when unset), so tests point it at a
// private dbus-daemon.
//
//   auto bus = CmBus::Connect();                          // a connection of its own
//   if (!bus) log.Error("failed to connect to system bus: {}", bus.error());
//   (void)(*bus)->WatchProperties(kManagerPath);
//   (void)(*bus)->WatchProperties(InterfacePath("LAN1"));
//   while (auto change = (*bus)->NextChange(stop)) {
//     if (!*change) break;                                // stop requested
//     ... (*change)->path, (*change)->changed ...
//     Result<Value> network = (*bus)->GetInterfaceProperty("LAN1", "Network");
//   }
//
// The bus is read only inside NextChange and the property calls, on the caller's thread,
// so no bus callback ever waits for the caller: signals stay in the connection's buffer
// until NextChange takes them, one at a time, in order of arrival. Only signals sent by
// the owner of the service's bus name pass the match rules, so another client of the
// bus cannot fake a change.
//
// Thread safety: one thread uses a CmBus at a time; `stop` may be requested from any.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "orvel-vrk-agent/internal/metrics/cmbus/value.h"

namespace orvel::agent::cmbus {

inline constexpr std::string_view kService = "com.orvel.ConnectionManager";
inline constexpr std::string_view kManagerPath = "/com/orvel/ConnectionManager";
inline constexpr std::string_view kInterfacePathPrefix = "/com/orvel/ConnectionManager/Interface/";
inline constexpr std::string_view kInterfaceIface = "com.orvel.ConnectionManager.Interface";
inline constexpr std::string_view kModemIface = "com.orvel.ConnectionManager.Interface.Modem";

// "/com/orvel/ConnectionManager/Interface/" + name.
std::string InterfacePath(std::string_view name);

// One PropertiesChanged signal: the object's path and its dictionary of changed
// properties (the signal's second argument; the first is not read).
struct PropertiesChange {
  std::string path;
  PropertyMap changed;
};

class CmBus {
 public:
  // Opens a connection to the system bus that belongs to this object alone.
  [[nodiscard]] static Result<std::unique_ptr<CmBus>> Connect();
  ~CmBus();
  CmBus(const CmBus&) = delete;
  CmBus& operator=(const CmBus&) = delete;

  // Adds the match rule for PropertiesChanged of the object at `path`. Fails for a path
  // that D-Bus does not allow (an interface name with characters outside [A-Za-z0-9_])
  // and when the bus refuses the rule.
  [[nodiscard]] Status WatchProperties(std::string_view path);

  // The next change, waiting for one; nullopt once `stop` is requested. A signal without
  // a second argument, or whose second argument is not a dictionary from text to
  // variant, is skipped. An error when the connection has ended: the stream is over.
  [[nodiscard]] Result<std::optional<PropertiesChange>> NextChange(std::stop_token stop);

  // Properties.Get of `property` on the interface object `iface_name`, with the D-Bus
  // interface "com.orvel.ConnectionManager.Interface", then, if that fails,
  // "...Interface.Modem". The error "failed to get property %s for interface %s" keeps
  // the second failure as its cause.
  [[nodiscard]] Result<Value> GetInterfaceProperty(std::string_view iface_name, std::string_view property);

 private:
  struct State;
  explicit CmBus(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace orvel::agent::cmbus
