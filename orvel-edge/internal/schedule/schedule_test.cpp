/*
 * Tests the heap directly, and the scheduler with real threads and the real clock. Handlers record
 * their calls in atomics or a Recorder; the tests use WaitFor for what must happen and fixed
 * sleeps for what must not. The closing Stop joins the runs while the locals that their handlers
 * capture by reference still exist, because sch is declared before those locals and so is
 * destroyed after them.
 */
#include "orvel-edge/internal/schedule/schedule.h"

#include <gtest/gtest.h>

#include "common/testing/testing.h"

#include <atomic>
#include <future>
#include <random>
#include <set>

namespace orvel::edge::schedule {
namespace {

using namespace std::chrono_literals;

using testutil::WaitFor;

// Run threads call Mark while the test thread polls size, hence the mutex around both.
struct Recorder {
  std::mutex mu;
  std::vector<Clock::time_point> starts;
  void Mark() {
    std::lock_guard l(mu);
    starts.push_back(Clock::now());
  }
  size_t size() {
    std::lock_guard l(mu);
    return starts.size();
  }
};

TEST(PriorityQueueTest, KeepsOrderAndIndicesThroughRemovals) {
  PriorityQueue q;
  std::vector<EventHandle> evs;
  // The fixed seed gives the same due times relative to base in each run of the test.
  std::mt19937 rng(7);
  const auto base = Clock::now();
  for (int i = 0; i < 50; ++i) {
    auto ev = std::make_shared<SchEvent>();
    ev->id = static_cast<uint64_t>(i);
    ev->timeout = base + std::chrono::milliseconds(rng() % 1000);
    q.Push(ev);
    evs.push_back(ev);
  }
  for (int i = 0; i < 50; i += 3) {
    q.Remove(evs[i]);
    EXPECT_EQ(evs[i]->index, -1);
  }
  std::set<uint64_t> seen;
  Clock::time_point last = base;
  while (!q.empty()) {
    for (size_t i = 0; i < q.size(); ++i) ASSERT_NE(q.top()->index, -1);
    auto ev = q.Pop();
    EXPECT_EQ(ev->index, -1);
    // Equal due times may come out in either order; only a step backwards fails.
    EXPECT_FALSE(ev->timeout < last);
    last = ev->timeout;
    EXPECT_NE(ev->id % 3, 0u);
    seen.insert(ev->id);
  }
  // The loop above removed ids 0, 3, ... 48, which is 17 events, and 50 - 17 = 33.
  EXPECT_EQ(seen.size(), 33u);
}

TEST(ScheduleTest, FirstDelayMinusOneMeansOnePeriodAndZeroRunsAtOnce) {
  auto sch = Start("t");
  Recorder one_period, at_once;
  const auto t0 = Clock::now();
  sch->AddEventPeriodily(kFirstDelayOnePeriod, 400ms, [&](const std::any&) -> Status {
    one_period.Mark();
    // The error ends the event after one run, so starts holds a single entry and is no longer
    // written when it is read below.
    return Fail(Error::New("once"));
  }, {});
  sch->AddEventPeriodily(0ms, 10min, [&](const std::any&) -> Status {
    at_once.Mark();
    return {};
  }, {});
  ASSERT_TRUE(WaitFor([&] { return at_once.size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return one_period.size() == 1; }));
  // Only a lower bound is checked, because a busy machine may start the run later. t0 was taken
  // before the add, so the bound holds.
  EXPECT_GE(one_period.starts[0] - t0, 400ms);
  Stop(sch);
}

TEST(ScheduleTest, HandlerGetsItsDataAndSimultaneousEventsBothRun) {
  auto sch = Start("t");
  std::atomic<int> sum = 0;
  auto handler = [&](const std::any& d) -> Status {
    sum += std::any_cast<int>(d);
    return Fail(Error::New("done"));
  };
  sch->AddEventPeriodily(50ms, 1h, handler, 1);
  sch->AddEventPeriodily(50ms, 1h, handler, 10);
  // Only one run of each event gives 1 + 10 = 11; the same event running twice would give 2 or 20.
  EXPECT_TRUE(WaitFor([&] { return sum == 11; }));
  Stop(sch);
}

TEST(ScheduleTest, FailingHandlerEndsItsEventAndPeriodCountsFromRunEnd) {
  auto sch = Start("t");
  Recorder rec;
  std::atomic<int> calls = 0;
  sch->AddEventPeriodily(0ms, 50ms, [&](const std::any&) -> Status {
    rec.Mark();
    std::this_thread::sleep_for(50ms);  // a run as long as the period
    if (++calls == 3) return Fail(Error::New("stop"));
    return {};
  }, {});
  ASSERT_TRUE(WaitFor([&] { return calls == 3; }));
  // A fourth run would be due 50 ms after the third ended, so this sleep is long enough to reveal
  // it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls, 3);  // two successes, then the failing run, and never again
  EXPECT_EQ(sch->QueuedCount(), 0u);
  ASSERT_EQ(rec.size(), 3u);
  // Each gap holds a 50 ms run and then a 50 ms period. Measured from the start of the run, the
  // period would give gaps of about 50 ms.
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(rec.starts[i] - rec.starts[i - 1], 100ms);
  Stop(sch);
}

TEST(ScheduleTest, RemoveWhileQueuedPreventsTheRun) {
  auto sch = Start("t");
  std::atomic<int> calls = 0;
  auto ev = sch->AddEventPeriodily(150ms, 150ms, [&](const std::any&) -> Status {
    ++calls;
    return {};
  }, {});
  // Waits until the loop has moved the event into the heap, so that the removal below takes it out
  // of there and not merely out of the channel.
  ASSERT_TRUE(WaitFor([&] { return sch->QueuedCount() == 1; }));
  sch->RemoveEvent(ev);
  sch->RemoveEvent(nullptr);  // ignored
  ASSERT_TRUE(WaitFor([&] { return sch->QueuedCount() == 0; }));
  // Well past the 150 ms due time, so a removal without effect would show up as a call.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(calls, 0);
  Stop(sch);
}

TEST(ScheduleTest, RemoveWhileRunningDoesNotStopASucceedingHandler) {
  auto sch = Start("t");
  std::atomic<int> calls = 0;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto ev = sch->AddEventPeriodily(0ms, 20ms, [&](const std::any&) -> Status {
    // Only the first call may set the promise, as setting it twice throws. The second call returns
    // an error, which ends the event.
    if (++calls == 1) {
      entered.set_value();
      released.wait();
      return {};
    }
    return Fail(Error::New("enough"));
  }, {});
  entered.get_future().wait();
  sch->RemoveEvent(ev);
  ASSERT_TRUE(WaitFor([&] { return sch->QueuedCount() == 0; }));  // the remove was handled
  release.set_value();
  // The run succeeded, so the runner queued its event again and it ran once more.
  EXPECT_TRUE(WaitFor([&] { return calls == 2; }));
  Stop(sch);
}

TEST(ScheduleTest, StopJoinsRunsAndLaterRequestsReturnAtOnce) {
  auto sch = Start("t");
  std::atomic<bool> finished = false;
  std::promise<void> entered;
  sch->AddEventPeriodily(0ms, 10ms, [&](const std::any&) -> Status {
    entered.set_value();
    // Keeps the run going while Stop is called, so finished can be true afterwards only if Stop
    // waited for it.
    std::this_thread::sleep_for(200ms);
    finished = true;
    return {};  // its re-arming meets a stopped scheduler and is dropped
  }, {});
  entered.get_future().wait();
  sch->Stop();
  EXPECT_TRUE(finished);
  // Far more requests than the channel holds: none of them may block.
  auto done = std::async(std::launch::async, [&] {
    // 30 rounds of two requests make 60, against room for 10.
    for (int i = 0; i < 3 * static_cast<int>(kEventChanSize); ++i) {
      auto ev = sch->AddEventPeriodily(0ms, 1ms, [](const std::any&) -> Status { return {}; }, {});
      sch->RemoveEvent(ev);
    }
  });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sch->QueuedCount(), 0u);
  Stop(sch);
  Stop(nullptr);
}

TEST(ScheduleTest, IdleLoopWakesWithoutRunningAnything) {
  // With a 5 ms idle wait the loop can wake several times during the sleep below; the event added
  // afterwards shows that it still takes requests.
  auto sch = Start("t", {.idle_wait = 5ms});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sch->QueuedCount(), 0u);
  std::atomic<int> calls = 0;
  sch->AddEventPeriodily(0ms, 1h, [&](const std::any&) -> Status {
    ++calls;
    return {};
  }, {});
  EXPECT_TRUE(WaitFor([&] { return calls == 1; }));
  Stop(sch);
}

}  // namespace
}  // namespace orvel::edge::schedule
