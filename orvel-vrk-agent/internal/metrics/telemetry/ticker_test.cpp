/*
 * Checks that Stop, Reset and cancellation end a Wait in another thread, and that periods out of
 * range are clamped. The one-hour periods make a missed wake-up show as a hang.
 */
#include "orvel-vrk-agent/internal/metrics/telemetry/ticker.h"

#include <future>

#include <gtest/gtest.h>

namespace orvel::agent::metrics::telemetry {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, StopResetAndCancelEndALongWait) {
  {
    Ticker t(1h);
    auto waiting = std::async(std::launch::async, [&] { return t.Wait(Context()); });
    t.Stop();
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(t.Wait(Context()));  // stopped for good
  }
  {
    Ticker t(1h);
    // Either order passes: if Reset runs before Wait begins, the tick is simply due already.
    auto waiting = std::async(std::launch::async, [&] { return t.Wait(Context()); });
    t.Reset(1ns);
    EXPECT_TRUE(waiting.get());
  }
  {
    Ticker t(1h);
    auto [ctx, cancel] = Context::WithCancel(Context());
    auto waiting = std::async(std::launch::async, [&, c = ctx] { return t.Wait(c); });
    cancel();
    EXPECT_FALSE(waiting.get());
  }
}

TEST(TickerTest, OutOfRangePeriodsAreClamped) {
  Ticker t(-5s);  // would otherwise tick in a tight loop or never
  EXPECT_TRUE(t.Wait(Context()));
  t.Reset(std::chrono::nanoseconds::max());
  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  EXPECT_FALSE(t.Wait(ctx));
}

}  // namespace
}  // namespace orvel::agent::metrics::telemetry
