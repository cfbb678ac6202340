/*
 * Drives one system bus connection on the caller's own thread. A loop tests the caller's
 * condition, dispatches pending bus messages one at a time, and sleeps in poll only when none is
 * left. That sleep also watches an eventfd which a stop request writes to, so a stop from another
 * thread ends the wait.
 */
#include "orvel-vrk-agent/internal/metrics/sysbus/signal_pump.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "common/text_forms.h"
#include "common/unique_fd.h"

namespace orvel::agent::metrics::sysbus {
namespace {

// The poll time-out for the connection's next deadline (microseconds of the monotonic
// clock, UINT64_MAX for none), at most a minute.
int PollTimeoutMs(uint64_t deadline_usec) {
  if (deadline_usec == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t now_usec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  if (deadline_usec <= now_usec) return 0;
  // Rounded up, so that poll does not return just short of the deadline and spin: 1500
  // microseconds left give (1500 + 999) / 1000 = 2 ms.
  const uint64_t ms = (deadline_usec - now_usec + 999) / 1000;
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

Error BusError(const sdbus::Error& e) {
  return e.getMessage().empty() ? Error::New(e.getName()) : Errorf("{}: {}", e.getName(), e.getMessage());
}

// Members are destroyed in reverse order, so the match slots go before the connection they were
// registered on.
struct SignalPump::State {
  std::unique_ptr<sdbus::IConnection> conn;
  UniqueFd wake;  // written when a stop is requested during a wait
  std::vector<sdbus::Slot> matches;
};

SignalPump::SignalPump(std::unique_ptr<State> s) : s_(std::move(s)) {}
SignalPump::~SignalPump() = default;

Result<std::unique_ptr<SignalPump>> SignalPump::Connect() {
  auto s = std::make_unique<State>();
  s->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake.valid()) return Fail(Errorf("eventfd: {}", ErrnoText(errno)));
  try {
    s->conn = sdbus::createSystemBusConnection();
  } catch (const sdbus::Error& e) {
    return Fail(BusError(e));
  }
  return std::unique_ptr<SignalPump>(new SignalPump(std::move(s)));
}

Status SignalPump::AddMatch(const std::string& rule, std::function<void(sdbus::Message&)> on_signal) {
  try {
    s_->matches.push_back(s_->conn->addMatch(rule, std::move(on_signal)));
  } catch (const sdbus::Error& e) {
    return Fail(BusError(e));
  }
  return {};
}

Result<bool> SignalPump::RunUntil(std::stop_token stop, const std::function<bool()>& ready) {
  // If stop was already requested, this runs at once on this thread. Its destructor waits for a
  // callback still running, so the descriptor is not written after RunUntil returns.
  std::stop_callback wake_on_stop(stop, [fd = s_->wake.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return false;
    if (ready()) return true;
    try {
      // Going round again after each message lets `ready` see its effect before another is taken.
      if (s_->conn->processPendingRequest()) continue;
      const auto pd = s_->conn->getEventLoopPollData();
      pollfd fds[2] = {{pd.fd, pd.events, 0}, {s_->wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, PollTimeoutMs(pd.timeout_usec)) < 0 && errno != EINTR) {
        return Fail(Errorf("poll: {}", ErrnoText(errno)));
      }
      // Resets the eventfd for the next wait. It is non-blocking, so after a wake-up by the bus
      // alone the read simply fails. No stop is lost, because the token is tested again before the
      // next poll.
      uint64_t drained;
      [[maybe_unused]] ssize_t n = ::read(s_->wake.get(), &drained, sizeof drained);
    } catch (const sdbus::Error& e) {
      return Fail(Wrap(BusError(e), "bus connection ended: {}", BusError(e)));
    }
  }
}

sdbus::IConnection& SignalPump::connection() { return *s_->conn; }

}  // namespace orvel::agent::metrics::sysbus
