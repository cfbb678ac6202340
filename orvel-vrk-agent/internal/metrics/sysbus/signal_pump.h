// SignalPump: a connection of its own to the system message bus, read only when its owner
// asks, on the owner's thread. Match callbacks run inside RunUntil and must only read
// the signal and keep what they need, never wait: the owner's `ready` test then tells
// RunUntil to return. Signals that are not yet taken stay in the connection's buffer.
// The bus address comes from DBUS_SYSTEM_BUS_ADDRESS (the system bus when unset), so
// tests point it at a private dbus-daemon.
//
//   auto pump = SignalPump::Connect();
//   if (!pump) return Fail(pump.error());
//   std::deque<std::string> paths;
//   (void)(*pump)->AddMatch(rule, [&](sdbus::Message& m) { paths.push_back(m.getPath()); });
//   auto ready = (*pump)->RunUntil(stop, [&] { return !paths.empty(); });
//   if (!ready) ...        // the connection ended
//   if (!*ready) ...       // stop requested
//
// Thread safety: one thread uses a SignalPump at a time; `stop` may be requested from any.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace sdbus {
class Error;
class IConnection;
class Message;
}  // namespace sdbus

namespace orvel::agent::metrics::sysbus {

// A bus error as a result: "<error name>: <message>", or the name alone.
[[nodiscard]] Error BusError(const sdbus::Error& e);

class SignalPump {
 public:
  // Opens a connection to the system bus that belongs to this object alone.
  [[nodiscard]] static Result<std::unique_ptr<SignalPump>> Connect();
  ~SignalPump();
  SignalPump(const SignalPump&) = delete;
  SignalPump& operator=(const SignalPump&) = delete;

  // Adds a match rule (sent to the bus daemon's AddMatch); its signals go to `on_signal`
  // during RunUntil.
  [[nodiscard]] Status AddMatch(const std::string& rule, std::function<void(sdbus::Message&)> on_signal);

  // Dispatches the bus, waiting for it, until `ready()` holds (true) or `stop` is
  // requested (false). An error when the connection has ended: nothing more will arrive.
  [[nodiscard]] Result<bool> RunUntil(std::stop_token stop, const std::function<bool()>& ready);

  // The connection, for method calls made between two RunUntil.
  sdbus::IConnection& connection();

 private:
  struct State;
  explicit SignalPump(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace orvel::agent::metrics::sysbus
