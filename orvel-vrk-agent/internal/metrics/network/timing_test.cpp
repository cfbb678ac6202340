// The real timer queue: order of due callbacks, cancellation, callbacks that arm
// timers, and a shutdown that drops what is pending.
#include "orvel-vrk-agent/internal/metrics/network/timing.h"

#include <condition_variable>
#include <mutex>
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
// them; a stopped one never runs; a callback may arm another timer.
TEST(TimerQueueTest, RunsDueCallbacksInDeadlineOrderAndSkipsStoppedOnes) {
  TimerQueue timers;
  Recorder rec;
  timers.AfterFunc(40ms, [&] { rec.Add(3); });
  const auto dropped = timers.AfterFunc(20ms, [&] { rec.Add(99); });
  timers.AfterFunc(10ms, [&] { rec.Add(1); });
  timers.AfterFunc(30ms, [&] {
    rec.Add(2);
    timers.AfterFunc(0ms, [&] { rec.Add(4); });
  });
  EXPECT_TRUE(timers.StopTimer(dropped));
  EXPECT_FALSE(timers.StopTimer(dropped));
  const auto seen = rec.WaitFor(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_THAT(std::vector<int>(seen.begin(), seen.begin() + 2), ElementsAre(1, 2));
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(1, 2, 3, 4));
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
