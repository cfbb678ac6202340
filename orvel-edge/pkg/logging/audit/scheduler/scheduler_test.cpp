/*
 * Drives the scheduler through its public calls on the real clock. The first test never starts the
 * loop, so the countdowns it reads are untouched; the others start it and follow the runs through
 * atomics their handlers set. Those handlers capture locals declared after the scheduler, so Stop
 * is called while the locals still exist.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/testing.h"

#include "orvel-edge/pkg/logging/audit/scheduler/scheduler.h"

namespace orvel::edge::audit::scheduler {
namespace {

using namespace std::chrono_literals;

const Handler kNoop = [](const orvel::Context&) {};

using testutil::WaitFor;

TEST(AuditScheduler, AddAndRemoveRules) {
  Scheduler s;
  auto st = s.Notify(Event{"a", 1s, kNoop});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "scheduler interval must greater than 1");
  ASSERT_TRUE(s.Notify(Event{"a", 1s + 1ns, kNoop}).has_value());
  ASSERT_TRUE(s.Notify(Event{"b", 5min, kNoop}).has_value());
  ASSERT_TRUE(s.Notify(Event{"c", 2s, kNoop}).has_value());

  // The interval is valid because it is checked before the name.
  auto dup = s.Notify(Event{"b", 1h, kNoop});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "duplicate scheduler name");

  // A null handler takes the removal path ahead of the interval check, so 0ns passes, and so does
  // an unknown name.
  ASSERT_TRUE(s.Notify(Event{"b", 0ns, nullptr}).has_value());
  ASSERT_TRUE(s.Notify(Event{"not-there", 0ns, nullptr}).has_value());
  auto events = s.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "a");
  EXPECT_EQ(events[0].runAfter, 1s + 1ns);  // first run one interval after adding
  EXPECT_EQ(events[1].name, "c");
  EXPECT_FALSE(events[1].isRunning);
}

TEST(AuditScheduler, SkipsARunWhilePreviousIsRunningAndStopWaitsForIt) {
  Scheduler s;
  s.Start();
  std::atomic<int> starts{0};
  std::atomic<bool> finished{false};
  ASSERT_TRUE(s.Notify(Event{"slow", 1s + 10ms,
                             [&](const orvel::Context& ctx) {
                               ++starts;
                               ctx.SleepFor(1h);  // until Stop cancels it
                               // Keeps the handler busy after the cancel, so `finished` holds
                               // below only if Stop joined its thread.
                               std::this_thread::sleep_for(100ms);
                               finished = true;
                             }})
                  .has_value());
  ASSERT_TRUE(WaitFor([&] { return starts == 1; }));
  EXPECT_TRUE(s.Events()[0].isRunning);
  // Two more due times pass while the first run goes on.
  std::this_thread::sleep_for(2300ms);
  // Due times fall about 1.01 s apart, so 2.3 s covers two.
  EXPECT_EQ(starts, 1);
  s.Stop();
  EXPECT_TRUE(finished);
}

TEST(AuditScheduler, RunsAgainAfterEachIntervalAndHandlersMayNotify) {
  Scheduler s;
  s.Start();
  std::atomic<int> runs{0};
  // Re-registers itself from inside its run, as the retention pass does.
  Handler self;
  // Removing first avoids the duplicate-name error. The worker keeps the old registration alive,
  // and the new one starts with `running` false, so it isn't skipped.
  self = [&](const orvel::Context&) {
    ++runs;
    (void)s.Notify(Event{"tick", 0ns, nullptr});
    (void)s.Notify(Event{"tick", 1s + 1ms, self});
  };
  ASSERT_TRUE(s.Notify(Event{"tick", 1s + 1ms, self}).has_value());
  ASSERT_TRUE(WaitFor([&] { return runs >= 2; }));
  s.Stop();
}

TEST(AuditScheduler, NotifyNeverBlocksAfterStop) {
  Scheduler s;
  s.Start();
  s.Stop();
  // 30 adds against a queue of 10: counting them with no loop to drain them would block the
  // eleventh.
  for (int i = 0; i < 3 * static_cast<int>(kNotifyQueueSize); ++i) {
    ASSERT_TRUE(s.Notify(Event{"e" + std::to_string(i), 2s, kNoop}).has_value());
  }
  s.Stop();
  EXPECT_EQ(s.Events().size(), 3 * kNotifyQueueSize);
}

}  // namespace
}  // namespace orvel::edge::audit::scheduler
