#include "orvel-vrk-agent/internal/metrics/cmbus/cmbus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "common/text_forms.h"
#include "common/unique_fd.h"

namespace orvel::agent::cmbus {
namespace {

constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";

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

Error BusError(const sdbus::Error& e) {
  return e.getMessage().empty() ? Error::New(e.getName()) : Errorf("{}: {}", e.getName(), e.getMessage());
}

// D-Bus object paths: "/" or "/"-separated non-empty elements of [A-Za-z0-9_]. Checking
// this also keeps a name from changing the match rule that quotes it.
bool IsObjectPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  char prev = '\0';
  for (char c : p) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '/';
    if (!ok || (c == '/' && prev == '/')) return false;
    prev = c;
  }
  return true;
}

int PollTimeoutMs(uint64_t deadline_usec) {
  if (deadline_usec == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t now_usec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  if (deadline_usec <= now_usec) return 0;
  const uint64_t ms = (deadline_usec - now_usec + 999) / 1000;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

std::string InterfacePath(std::string_view name) { return std::string(kInterfacePathPrefix) + std::string(name); }

struct CmBus::State {
  std::unique_ptr<sdbus::IConnection> conn;
  UniqueFd wake;  // written when a stop is requested during a wait
  std::vector<sdbus::Slot> matches;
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
      if (type != "a" || contents != "{sv}") return;
      std::map<std::string, sdbus::Variant> raw;
      msg >> raw;
      PropertiesChange change{msg.getPath(), {}};
      for (const auto& [name, value] : raw) change.changed.emplace(name, ToValue(value));
      queue.push_back(std::move(change));
    } catch (const sdbus::Error&) {
      // A malformed signal is not a change.
    }
  }
};

CmBus::CmBus(std::unique_ptr<State> s) : s_(std::move(s)) {}
CmBus::~CmBus() = default;

Result<std::unique_ptr<CmBus>> CmBus::Connect() {
  auto s = std::make_unique<State>();
  s->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake.valid()) return Fail(Errorf("eventfd: {}", ErrnoText(errno)));
  try {
    s->conn = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    return Fail(BusError(e));
  }
  return std::unique_ptr<CmBus>(new CmBus(std::move(s)));
}

Status CmBus::WatchProperties(std::string_view path) {
  if (!IsObjectPath(path)) return Fail(Errorf("invalid object path {}", path));
  const std::string rule = fmt::format("type='signal',sender='{}',path='{}',interface='{}',member='PropertiesChanged'",
                                       kService, path, kPropertiesIface);
  try {
    s_->matches.push_back(s_->conn->addMatch(rule, [s = s_.get()](sdbus::Message& msg) { s->OnSignal(msg); }));
  } catch (const sdbus::Error& e) {
    return Fail(BusError(e));
  }
  return {};
}

Result<std::optional<PropertiesChange>> CmBus::NextChange(std::stop_token stop) {
  std::stop_callback wake_on_stop(stop, [fd = s_->wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    if (!s_->queue.empty()) {
      PropertiesChange c = std::move(s_->queue.front());
      s_->queue.pop_front();
      return c;
    }
    try {
      if (s_->conn->processPendingRequest()) continue;
      const auto pd = s_->conn->getEventLoopPollData();
      pollfd fds[2] = {{pd.fd, pd.events, 0}, {s_->wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, PollTimeoutMs(pd.timeout_usec)) < 0 && errno != EINTR) {
        return Fail(Errorf("poll: {}", ErrnoText(errno)));
      }
      uint64_t drained;
      [[maybe_unused]] ssize_t n = ::read(s_->wake.get(), &drained, sizeof drained);
    } catch (const sdbus::Error& e) {
      return Fail(Wrap(BusError(e), "bus connection ended: {}", BusError(e)));
    }
  }
}

Result<Value> CmBus::GetInterfaceProperty(std::string_view iface_name, std::string_view property) {
  const std::string path = InterfacePath(iface_name);
  Error last = Errorf("invalid object path {}", path);
  if (IsObjectPath(path)) {
    for (std::string_view iface : {kInterfaceIface, kModemIface}) {
      try {
        auto proxy = sdbus::createProxy(*s_->conn, std::string(kService), path);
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
