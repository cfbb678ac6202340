// The real timer queue: order of due callbacks, cancellation, callbacks that arm
// timers, and a shutdown that drops what is pending.
#include "orvel-vrk-agent/internal/metrics/network/timing.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::agent::network {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class Recorder {
 public:
  void Add(int v) {
    std::lock_guard lock(mu_);
    seen_.push_back(v);
    cv_.notify_all();
  }
  // Waits (generously) until `n` values came; the values seen.
  std::vector<int> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> seen_;
};

// Timers that are due together run in deadline order, however late the queue gets to
// them; a stopped one never runs; a callback may arm another timer. The queue's thread is
// held until every deadline has passed, and each deadline is taken from one instant, so a
// test thread that is slow to arm them changes nothing.
TEST(TimerQueueTest, RunsDueCallbacksInDeadlineOrderAndSkipsStoppedOnes) {
  TimerQueue timers;
  Recorder rec;
  std::promise<void> release;
  timers.AfterFunc(0ms, [held = release.get_future().share()] { held.wait(); });
  const auto base = timers.Now() + 1s;
  const auto at = [&](std::chrono::milliseconds offset) { return base + offset - timers.Now(); };
  timers.AfterFunc(at(300ms), [&] { rec.Add(3); });
  const auto dropped = timers.AfterFunc(at(200ms), [&] { rec.Add(99); });
  timers.AfterFunc(at(0ms), [&] { rec.Add(1); });
  timers.AfterFunc(at(100ms), [&] {
    rec.Add(2);
    timers.AfterFunc(0ms, [&] { rec.Add(4); });
  });
  EXPECT_TRUE(timers.StopTimer(dropped));
  EXPECT_FALSE(timers.StopTimer(dropped));
  std::this_thread::sleep_until(base + 400ms);
  release.set_value();
  EXPECT_THAT(rec.WaitFor(4), ElementsAre(1, 2, 3, 4));
}

TEST(TimerQueueTest, ShutdownDropsPendingTimersAndLaterOnes) {
  Recorder rec;
  {
    TimerQueue timers;
    timers.AfterFunc(0ms, [&] { rec.Add(1); });
    EXPECT_THAT(rec.WaitFor(1), ElementsAre(1));
    timers.AfterFunc(1h, [&] { rec.Add(2); });
    timers.Shutdown();
    timers.AfterFunc(0ms, [&] { rec.Add(3); });
  }
  EXPECT_THAT(rec.WaitFor(1), ElementsAre(1));
}

}  // namespace
}  // namespace orvel::agent::network
