// A Timing for tests: time moves only in Advance, which runs the timers that fall due, in
// deadline order, on the test's thread (also those that the callbacks arm and that fall
// due within the advance), so that back-offs of hours run at once and in a fixed order.
//
//   network::FakeTiming timing;
//   ConnectionEventManager m(agent, cfg, "WiFi", {.timing = &timing});
//   timing.Advance(5min);   // the back-off's timer fires here
//
// Test-only. Advance must not be called while a lock that callbacks take is held.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "orvel-vrk-agent/internal/metrics/network/timing.h"

namespace orvel::agent::network {

class FakeTiming final : public Timing {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  TimerId AfterFunc(Duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const TimerId id = next_id_++;
    pending_.emplace(std::pair{now_ + (d > Duration::zero() ? d : Duration::zero()), id}, std::move(fn));
    return id;
  }
  bool StopTimer(TimerId id) override {
    std::lock_guard lock(mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->first.second == id) {
        pending_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Moves the clock by `d`, running each timer that falls due at its own deadline.
  void Advance(Duration d) {
    std::unique_lock lock(mu_);
    const TimePoint end = now_ + d;
    while (!pending_.empty() && pending_.begin()->first.first <= end) {
      now_ = std::max(now_, pending_.begin()->first.first);
      std::function<void()> fn = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
      lock.unlock();
      fn();
      lock.lock();
    }
    now_ = end;
  }

  size_t Pending() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{std::chrono::hours(1000)};  // far from the zero time, which means "unset"
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> pending_;
  TimerId next_id_ = 1;
};

}  // namespace orvel::agent::network
