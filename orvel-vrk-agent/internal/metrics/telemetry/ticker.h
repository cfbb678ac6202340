// Ticker: a periodic wake-up for a collector's thread that another thread may re-time
// (Reset) or stop. Ticks stay on the grid set by the last start or reset; ticks missed
// while the owner was busy are dropped, except one, which is due at once.
//
//   auto ticker = std::make_shared<Ticker>(10min);   // first tick 10 minutes from now
//   while (ticker->Wait(ctx)) collect();             // false once ctx ends or Stop ran
//   ticker->Reset(30s);                              // from another thread: next tick 30 s on
//
// Periods are clamped to 1 ns .. 100 years. All members are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/context.h"

namespace orvel::agent::metrics::telemetry {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period);

  // Waits for the next tick; false when `ctx` ended or the ticker was stopped first.
  bool Wait(const Context& ctx);
  // The next tick comes `period` from now, and every `period` after it.
  void Reset(Clock::duration period);
  // Ends every Wait, now and later.
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::duration period_;
  Clock::time_point next_;
  uint64_t generation_ = 0;  // changes at every Reset and Stop, so a waiter re-reads next_
  bool stopped_ = false;
};

}  // namespace orvel::agent::metrics::telemetry
