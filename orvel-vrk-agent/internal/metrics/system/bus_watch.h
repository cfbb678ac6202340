// BusWatch: a connection of its own to the system message bus that receives the
// PropertiesChanged signals chosen by match rules and hands them, decoded, to one thread.
// The bus address comes from DBUS_SYSTEM_BUS_ADDRESS (the system bus when unset), so
// tests point it at a private dbus-daemon.
//
//   auto bus = BusWatch::Connect();
//   if (!bus) log.Error("failed to connect to system bus: {}", bus.error());
//   (void)(*bus)->AddMatch("type='signal',sender='org.freedesktop.hostname1',path='/org/freedesktop/hostname1'");
//   while (auto s = (*bus)->Next(stop)) {
//     if (!*s) break;                     // stop requested
//     ... (*s)->name, (*s)->interface, (*s)->changed ...
//   }
//
// The bus is read only inside Next, on the caller's thread: signals wait in the
// connection's buffer and are taken one at a time, in order of arrival, so no bus
// callback waits for the caller and at most a few decoded signals are ever held.
// Thread safety: one thread uses a BusWatch at a time; `stop` may be requested from any.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"

namespace orvel::agent::metrics::system {

// A property value of a signal: its text when it holds one, and its default text form
// for log lines either way.
struct PropertyValue {
  std::optional<std::string> text{};
  std::string shown{};
};

// One signal, as far as it has the shape of PropertiesChanged.
struct BusSignal {
  std::string name{};  // "<interface>.<member>"
  std::string path{};
  // The first value, when it is a text.
  std::optional<std::string> interface {};
  // The second value, when the first is a text and the second a map from text to variant.
  std::optional<std::map<std::string, PropertyValue>> changed{};
};

class BusWatch {
 public:
  // Opens a connection to the system bus that belongs to this object alone.
  [[nodiscard]] static Result<std::unique_ptr<BusWatch>> Connect();
  ~BusWatch();
  BusWatch(const BusWatch&) = delete;
  BusWatch& operator=(const BusWatch&) = delete;

  // Adds a match rule (sent to the bus daemon's AddMatch); its signals reach Next.
  [[nodiscard]] Status AddMatch(const std::string& rule);

  // The next matched signal, waiting for one; nullopt once `stop` is requested. An error
  // when the connection has ended: nothing more will arrive.
  [[nodiscard]] Result<std::optional<BusSignal>> Next(std::stop_token stop);

  // The current values of `names` (Properties.Get, one call each) of the D-Bus interface
  // `iface` on `service`'s object `path`; the first failed read is the error.
  [[nodiscard]] Result<std::map<std::string, PropertyValue>> GetProperties(const std::string& service,
                                                                          const std::string& path,
                                                                          const std::string& iface,
                                                                          const std::vector<std::string>& names);

 private:
  struct State;
  explicit BusWatch(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace orvel::agent::metrics::system
