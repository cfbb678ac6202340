#include "orvel-vrk-agent/internal/metrics/telemetry/ticker.h"

#include <algorithm>

namespace orvel::agent::metrics::telemetry {
namespace {

// Far beyond any use, and short enough that a deadline computed from now cannot overflow.
constexpr Ticker::Clock::duration kMaxPeriod = std::chrono::hours(24 * 365 * 100);

Ticker::Clock::duration Clamp(Ticker::Clock::duration d) {
  return std::clamp<Ticker::Clock::duration>(d, std::chrono::nanoseconds(1), kMaxPeriod);
}

}  // namespace

Ticker::Ticker(Clock::duration period) : period_(Clamp(period)), next_(Clock::now() + period_) {}

bool Ticker::Wait(const Context& ctx) {
  const std::stop_token stop = ctx.Token();
  std::unique_lock lock(mu_);
  while (true) {
    if (stopped_ || stop.stop_requested()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= next_) {
      // Skip the ticks that passed meanwhile, staying on the grid.
      next_ += ((now - next_) / period_ + 1) * period_;
      return true;
    }
    const uint64_t gen = generation_;
    cv_.wait_until(lock, stop, next_, [&] { return generation_ != gen; });
  }
}

void Ticker::Reset(Clock::duration period) {
  {
    std::lock_guard lock(mu_);
    period_ = Clamp(period);
    next_ = Clock::now() + period_;
    ++generation_;
  }
  cv_.notify_all();
}

void Ticker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ++generation_;
  }
  cv_.notify_all();
}

}  // namespace orvel::agent::metrics::telemetry
