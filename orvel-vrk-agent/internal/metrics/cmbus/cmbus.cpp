/*
 * Queues D-Bus PropertiesChanged signals and reads single properties, all over the one connection
 * held by the state's SignalPump. A path must first be given to WatchProperties, which registers
 * the match callback that fills the queue; NextChange then runs the pump until the queue holds an
 * entry and takes the front one. Both routes pass their variants through ToValue, so a signal and
 * a read yield the same Value types.
 */
#include "orvel-vrk-agent/internal/metrics/cmbus/cmbus.h"

#include <cstdint>
#include <deque>
#include <map>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "orvel-vrk-agent/internal/metrics/sysbus/signal_pump.h"

namespace orvel::agent::cmbus {
namespace {

using metrics::sysbus::BusError;
using metrics::sysbus::SignalPump;

constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";

// Only one-letter signatures can pick a case: "i" gives an int32_t, while "as" maps to NUL,
// reaches the default and keeps its whole signature. Each get must name the exact C++ type of its
// letter, since sdbus-c++ throws on a mismatch.
Value ToValue(const sdbus::Variant& v) {
  const std::string sig = v.peekValueType();
  switch (sig.size() == 1 ? sig[0] : '\0') {
    case 's': return v.get<std::string>();
    case 'o': return std::string(v.get<sdbus::ObjectPath>());
    case 'g': return std::string(v.get<sdbus::Signature>());
    case 'b': return v.get<bool>();
    case 'y': return v.get<uint8_t>();
    case 'n': return v.get<int16_t>();
    case 'q': return v.get<uint16_t>();
    case 'i': return v.get<int32_t>();
    case 'u': return v.get<uint32_t>();
    case 'x': return v.get<int64_t>();
    case 't': return v.get<uint64_t>();
    case 'd': return v.get<double>();
    default: return Unsupported{sig};
  }
}

// D-Bus object paths: "/" or "/"-separated non-empty elements of [A-Za-z0-9_]. Checking
// this also keeps a name from changing the match rule that quotes it.
bool IsObjectPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  // InterfacePath("") ends in the prefix's slash and is refused here.
  if (p.back() == '/') return false;
  // Starting from NUL lets the leading slash pass; later, a slash right after a slash is an empty
  // element, so "/a//b" fails at its third slash.
  char prev = '\0';
  for (char c : p) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '/';
    if (!ok || (c == '/' && prev == '/')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

std::string InterfacePath(std::string_view name) { return std::string(kInterfacePathPrefix) + std::string(name); }

struct CmBus::State {
  std::unique_ptr<SignalPump> pump;
  // What the last dispatched message gave: a match callback only reads and keeps it.
  std::deque<PropertiesChange> queue;

  // A match callback: reads the signal and queues it, never waiting.
  void OnSignal(sdbus::Message& msg) {
    try {
      std::string type, contents;
      msg.peekType(type, contents);
      if (type != "s") return;
      std::string iface;
      msg >> iface;
      msg.peekType(type, contents);
      // For an array, peekType gives "a" and puts the element type in contents: a text-to-variant
      // dictionary is "a" with "{sv}", a list of texts "a" with "s".
      if (type != "a" || contents != "{sv}") return;
      std::map<std::string, sdbus::Variant> raw;
      msg >> raw;
      PropertiesChange change{msg.getPath(), {}};
      for (const auto& [name, value] : raw) change.changed.emplace(name, ToValue(value));
      // Queued only after every entry has converted, so a throw above leaves no half-filled change
      // behind.
      queue.push_back(std::move(change));
    } catch (const sdbus::Error&) {
      // A malformed signal is not a change.
    }
  }
};

CmBus::CmBus(std::unique_ptr<State> s) : s_(std::move(s)) {}
CmBus::~CmBus() = default;

Result<std::unique_ptr<CmBus>> CmBus::Connect() {
  auto pump = SignalPump::Connect();
  if (!pump) return Fail(pump.error());
  auto s = std::make_unique<State>();
  s->pump = std::move(*pump);
  return std::unique_ptr<CmBus>(new CmBus(std::move(s)));
}

Status CmBus::WatchProperties(std::string_view path) {
  if (!IsObjectPath(path)) return Fail(Errorf("invalid object path {}", path));
  const std::string rule = fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='PropertiesChanged'",
                                       kService, path, kPropertiesIface);
  // The callback keeps a plain pointer to the State; it stays valid because the State sits on the
  // heap and CmBus can be neither copied nor moved.
  return s_->pump->AddMatch(rule, [s = s_.get()](sdbus::Message& msg) { s->OnSignal(msg); });
}

Result<std::optional<PropertiesChange>> CmBus::NextChange(std::stop_token stop) {
  auto ready = s_->pump->RunUntil(stop, [&] { return !s_->queue.empty(); });
  if (!ready) return Fail(ready.error());
  // False without an error means the stop came before a change.
  if (!*ready) return std::nullopt;
  PropertiesChange c = std::move(s_->queue.front());
  s_->queue.pop_front();
  return c;
}

Result<Value> CmBus::GetInterfaceProperty(std::string_view iface_name, std::string_view property) {
  const std::string path = InterfacePath(iface_name);
  // This stands as the cause when the path check skips the loop; otherwise each failed attempt
  // overwrites it, leaving the Modem interface's error.
  Error last = Errorf("invalid object path {}", path);
  if (IsObjectPath(path)) {
    for (std::string_view iface : {kInterfaceIface, kModemIface}) {
      try {
        auto proxy = sdbus::createProxy(s_->pump->connection(), std::string(kService), path);
        auto call = proxy->createMethodCall(kPropertiesIface, "Get");
        call << std::string(iface) << std::string(property);
        // Sent and awaited on this thread: the connection has no other user.
        auto reply = call.send(0);
        sdbus::Variant v;
        reply >> v;
        return ToValue(v);
      } catch (const sdbus::Error& e) {
        last = BusError(e);
      }
    }
  }
  return Fail(Error::Wrapping(fmt::format("failed to get property {} for interface {}", property, iface_name), last));
}

}  // namespace orvel::agent::cmbus
