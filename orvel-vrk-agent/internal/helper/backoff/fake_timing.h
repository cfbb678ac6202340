// A Timing for tests: a clock that moves only when the retrying sleeps, a fixed random
// draw (0.5: no variation), and the list of waits asked for, so that a schedule of
// minutes runs at once and can be compared.
//
//   backoff::FakeTiming fake;
//   auto r = backoff::Retry<int>(ctx, policy, op, nullptr, fake.timing);
//   EXPECT_EQ(fake.waits.size(), 8u);
//
// Not thread-safe; keep it alive while `timing` is used.
#pragma once

#include <vector>

#include "orvel-vrk-agent/internal/helper/backoff/backoff.h"

namespace orvel::agent::backoff {

struct FakeTiming {
  Timing::Clock::time_point now{};
  double random = 0.5;
  std::vector<Duration> waits;
  // Sleeps report the context's end (whether or not it ended).
  bool end_on_sleep = false;
  Timing timing{
      .now = [this] { return now; },
      .sleep =
          [this](const Context&, Duration d) {
            waits.push_back(d);
            now += d;
            return !end_on_sleep;
          },
      .random = [this] { return random; },
  };

  FakeTiming() = default;
  FakeTiming(const FakeTiming&) = delete;  // `timing` points at this object
  FakeTiming& operator=(const FakeTiming&) = delete;
};

}  // namespace orvel::agent::backoff
