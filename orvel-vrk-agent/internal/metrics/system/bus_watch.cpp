#include "orvel-vrk-agent/internal/metrics/system/bus_watch.h"

#include <cstdint>
#include <deque>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "orvel-vrk-agent/internal/metrics/sysbus/signal_pump.h"

namespace orvel::agent::metrics::system {
namespace {

using sysbus::SignalPump;

// Decoded signals held at most; the bus keeps the rest in the connection's buffer.
constexpr size_t kQueueSize = 10;

PropertyValue Decode(const sdbus::Variant& v) {
  const std::string sig = v.peekValueType();
  switch (sig.size() == 1 ? sig[0] : '\0') {
    case 's': {
      std::string s = v.get<std::string>();
      return {s, s};
    }
    case 'o':
      return {std::nullopt, std::string(v.get<sdbus::ObjectPath>())};
    case 'g':
      return {std::nullopt, std::string(v.get<sdbus::Signature>())};
    case 'b':
      return {std::nullopt, v.get<bool>() ? "true" : "false"};
    case 'y':
      return {std::nullopt, fmt::format("{}", v.get<uint8_t>())};
    case 'n':
      return {std::nullopt, fmt::format("{}", v.get<int16_t>())};
    case 'q':
      return {std::nullopt, fmt::format("{}", v.get<uint16_t>())};
    case 'i':
      return {std::nullopt, fmt::format("{}", v.get<int32_t>())};
    case 'u':
      return {std::nullopt, fmt::format("{}", v.get<uint32_t>())};
    case 'x':
      return {std::nullopt, fmt::format("{}", v.get<int64_t>())};
    case 't':
      return {std::nullopt, fmt::format("{}", v.get<uint64_t>())};
    case 'd':
      return {std::nullopt, fmt::format("{}", v.get<double>())};
    default:
      return {std::nullopt, fmt::format("<{}>", sig)};
  }
}

}  // namespace

struct BusWatch::State {
  std::unique_ptr<SignalPump> pump;
  std::deque<BusSignal> queue;

  // A match callback: decodes the signal and queues it, never waiting.
  void OnSignal(sdbus::Message& msg) {
    // Each dispatch runs at most one callback per match, and Next empties the queue
    // before it dispatches again: the bound is a guard, not a policy.
    if (queue.size() >= kQueueSize) return;
    BusSignal s{.name = msg.getInterfaceName() + "." + msg.getMemberName(), .path = msg.getPath()};
    try {
      std::string type, contents;
      msg.peekType(type, contents);
      if (type == "s") {
        std::string iface;
        msg >> iface;
        s.interface = std::move(iface);
        msg.peekType(type, contents);
        if (type == "a" && contents == "{sv}") {
          std::map<std::string, sdbus::Variant> raw;
          msg >> raw;
          std::map<std::string, PropertyValue> changed;
          for (const auto& [name, value] : raw) changed.emplace(name, Decode(value));
          s.changed = std::move(changed);
        }
      }
    } catch (const sdbus::Error&) {
      // A malformed value: the signal keeps what was read before it.
    }
    queue.push_back(std::move(s));
  }
};

BusWatch::BusWatch(std::unique_ptr<State> s) : s_(std::move(s)) {}
BusWatch::~BusWatch() = default;

Result<std::unique_ptr<BusWatch>> BusWatch::Connect() {
  auto pump = SignalPump::Connect();
  if (!pump) return Fail(pump.error());
  auto s = std::make_unique<State>();
  s->pump = std::move(*pump);
  return std::unique_ptr<BusWatch>(new BusWatch(std::move(s)));
}

Status BusWatch::AddMatch(const std::string& rule) {
  return s_->pump->AddMatch(rule, [s = s_.get()](sdbus::Message& msg) { s->OnSignal(msg); });
}

Result<std::optional<BusSignal>> BusWatch::Next(std::stop_token stop) {
  auto ready = s_->pump->RunUntil(stop, [&] { return !s_->queue.empty(); });
  if (!ready) return Fail(ready.error());
  if (!*ready) return std::nullopt;
  BusSignal sig = std::move(s_->queue.front());
  s_->queue.pop_front();
  return sig;
}

Result<std::map<std::string, PropertyValue>> BusWatch::GetProperties(const std::string& service,
                                                                     const std::string& path, const std::string& iface,
                                                                     const std::vector<std::string>& names) {
  std::map<std::string, PropertyValue> values;
  try {
    auto proxy = sdbus::createProxy(s_->pump->connection(), service, path);
    for (const std::string& name : names) {
      auto call = proxy->createMethodCall("org.freedesktop.DBus.Properties", "Get");
      call << iface << name;
      // Sent and awaited on this thread: the connection has no other user, and signals
      // that arrive meanwhile stay queued for Next.
      auto reply = call.send(0);
      sdbus::Variant v;
      reply >> v;
      values.emplace(name, Decode(v));
    }
  } catch (const sdbus::Error& e) {
    return Fail(sysbus::BusError(e));
  }
  return values;
}

}  // namespace orvel::agent::metrics::system
