#include "orvel-vrk-agent/internal/metrics/system/bus_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <vector>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "common/text_forms.h"
#include "common/unique_fd.h"

namespace orvel::agent::metrics::system {
namespace {

// Decoded signals held at most; the bus keeps the rest in the connection's buffer.
constexpr size_t kQueueSize = 10;

Error BusError(const sdbus::Error& e) {
  return e.getMessage().empty() ? Error::New(e.getName()) : Errorf("{}: {}", e.getName(), e.getMessage());
}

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

struct BusWatch::State {
  std::unique_ptr<sdbus::IConnection> conn;
  UniqueFd wake;  // written when a stop is requested during a wait
  std::vector<sdbus::Slot> matches;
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
  auto s = std::make_unique<State>();
  s->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake.valid()) return Fail(Errorf("eventfd: {}", ErrnoText(errno)));
  try {
    s->conn = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    return Fail(BusError(e));
  }
  return std::unique_ptr<BusWatch>(new BusWatch(std::move(s)));
}

Status BusWatch::AddMatch(const std::string& rule) {
  try {
    s_->matches.push_back(s_->conn->addMatch(rule, [s = s_.get()](sdbus::Message& msg) { s->OnSignal(msg); }));
  } catch (const sdbus::Error& e) {
    return Fail(BusError(e));
  }
  return {};
}

Result<std::optional<BusSignal>> BusWatch::Next(std::stop_token stop) {
  std::stop_callback wake_on_stop(stop, [fd = s_->wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    if (!s_->queue.empty()) {
      BusSignal sig = std::move(s_->queue.front());
      s_->queue.pop_front();
      return sig;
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

}  // namespace orvel::agent::metrics::system
