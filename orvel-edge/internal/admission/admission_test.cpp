#include "orvel-edge/internal/admission/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/testing.h"

namespace orvel::edge::admission {
namespace {

using namespace std::chrono_literals;
using testutil::WaitFor;

// Far enough away never to come while a test waits for what it checks.
Turnstile::Clock::time_point Never() { return Turnstile::Clock::now() + 1h; }

// Slots, callers at once: never more holders than slots, every caller served.
TEST(TurnstileTest, HoldsAtMostItsSlotsAndServesEveryone) {
  struct Case {
    size_t slots;
    int callers;
  };
  for (Case c : {Case{1, 8}, Case{2, 16}, Case{4, 64}, Case{8, 3}}) {
    Turnstile gate(c.slots);
    std::atomic<int> inside{0}, most{0}, served{0};
    std::vector<std::jthread> callers;
    for (int i = 0; i < c.callers; ++i) {
      callers.emplace_back([&] {
        auto pass = gate.Enter(Never());
        ASSERT_TRUE(pass);
        const int now = ++inside;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::yield();
        --inside;
        ++served;
      });
    }
    callers.clear();
    EXPECT_EQ(served, c.callers) << c.slots;
    EXPECT_LE(most.load(), static_cast<int>(c.slots)) << c.slots;
    EXPECT_EQ(gate.running(), 0u);
    EXPECT_EQ(gate.waiting(), 0u);
  }
}

TEST(TurnstileTest, WaitersAreServedInTheOrderTheyCame) {
  Turnstile gate(1);
  auto first = gate.Enter(Never());
  ASSERT_TRUE(first);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto pass = gate.Enter(Never());
      ASSERT_TRUE(pass);
      std::lock_guard l(mu);
      order.push_back(i);
    });
    // The next one comes once this one stands in line.
    ASSERT_TRUE(WaitFor([&] { return gate.waiting() == static_cast<size_t>(i + 1); }));
  }
  { auto done = std::move(*first); }
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(TurnstileTest, AWaiterWhoseTimeRunsOutLeavesTheLineAndHoldsNothing) {
  Turnstile gate(1);
  std::optional<Turnstile::Pass> holder = gate.Enter(Never());
  ASSERT_TRUE(holder);
  EXPECT_FALSE(gate.Enter(Turnstile::Clock::now() + 20ms));
  EXPECT_FALSE(gate.Enter(Turnstile::Clock::now()));
  EXPECT_EQ(gate.waiting(), 0u);
  // The one behind the leavers gets the slot as soon as it is free.
  std::jthread next([&] { EXPECT_TRUE(gate.Enter(Never())); });
  ASSERT_TRUE(WaitFor([&] { return gate.waiting() == 1; }));
  holder.reset();
  next.join();
  EXPECT_EQ(gate.running(), 0u);
}

// The line is bounded too: beyond it a caller is turned away at once, and a waiter
// whose stop token is requested (its client hung up) leaves the line.
TEST(TurnstileTest, AFullLineTurnsAwayAndAStoppedWaiterLeaves) {
  Turnstile gate(1, /*max_waiting=*/1);
  std::optional<Turnstile::Pass> holder = gate.Enter(Never());
  ASSERT_TRUE(holder);
  std::stop_source hang_up;
  std::atomic<bool> left{false};
  std::jthread waiter([&] {
    EXPECT_FALSE(gate.Enter(Never(), hang_up.get_token()));
    left = true;
  });
  ASSERT_TRUE(WaitFor([&] { return gate.waiting() == 1; }));
  EXPECT_FALSE(gate.Enter(Never()));  // the line is full: turned away, not waiting
  hang_up.request_stop();
  ASSERT_TRUE(WaitFor([&] { return left.load(); }));
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(gate.running(), 1u);
  holder.reset();
  EXPECT_TRUE(gate.Enter(Never()));
}

// A line that is full turns the next caller away at once, whatever its deadline; one
// who leaves the line or is let in makes room for another.
TEST(TurnstileTest, ACallerWhoFindsTheLineFullIsTurnedAwayAtOnce) {
  for (size_t max_waiting : {size_t{0}, size_t{1}, size_t{3}}) {
    Turnstile gate(1, max_waiting);
    std::optional<Turnstile::Pass> holder = gate.Enter(Never());
    ASSERT_TRUE(holder);
    std::vector<std::jthread> waiters;
    std::atomic<int> admitted{0};
    for (size_t i = 0; i < max_waiting; ++i) {
      waiters.emplace_back([&] {
        if (gate.Enter(Never())) ++admitted;
      });
      ASSERT_TRUE(WaitFor([&] { return gate.waiting() == i + 1; }));
    }
    // Never() would keep a caller in line for an hour: it comes back at once instead.
    EXPECT_FALSE(gate.Enter(Never())) << max_waiting;
    EXPECT_EQ(gate.waiting(), max_waiting);
    holder.reset();
    waiters.clear();
    EXPECT_EQ(admitted, static_cast<int>(max_waiting));
    EXPECT_TRUE(gate.Enter(Never())) << max_waiting;
  }
}

// One key holds at most its share of the slots and of the line: the other keys find
// the rest, and a waiter of a key that holds its share lets later keys pass. Work that
// must go on waits past the line's bounds, still within its key's share.
TEST(FairTurnstileTest, OneKeyHoldsOnlyItsShareAndOthersPassItsWaiters) {
  FairTurnstile gate({.slots = 3, .max_waiting = 4, .share = 2, .share_waiting = 1});
  std::optional<FairTurnstile::Pass> a1 = gate.Enter("a", Never());
  std::optional<FairTurnstile::Pass> a2 = gate.Enter("a", Never());
  ASSERT_TRUE(a1 && a2);
  std::atomic<bool> a3_in{false};
  std::optional<FairTurnstile::Pass> a3_pass;  // held until the end, as a request holds its place
  std::jthread a3([&] {
    if (auto pass = gate.Enter("a", Never())) {
      a3_pass.emplace(std::move(*pass));
      a3_in = true;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return gate.waiting() == 1; }));
  // Its part of the line is full: turned away at once.
  EXPECT_FALSE(gate.Enter("a", Never()));
  // Another key takes the free slot past a's waiter.
  std::optional<FairTurnstile::Pass> b1 = gate.Enter("b", Never());
  ASSERT_TRUE(b1);
  EXPECT_EQ(gate.running("a"), 2u);
  EXPECT_EQ(gate.running("b"), 1u);

  // Work under way waits past the line's bounds.
  std::atomic<bool> a4_in{false};
  std::stop_source hang_up;
  std::jthread a4([&] {
    if (gate.Enter("a", FairTurnstile::Clock::time_point::max(), hang_up.get_token(),
                   FairTurnstile::Line::kUnbounded)) {
      a4_in = true;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return gate.waiting() == 2; }));
  // b's slot goes back: a holds its share, so b's next caller, not a's waiters, gets it.
  b1.reset();
  EXPECT_FALSE(a3_in.load());
  std::optional<FairTurnstile::Pass> b2 = gate.Enter("b", Never());
  ASSERT_TRUE(b2);
  // One of a's slots goes back: its first waiter takes it.
  a1.reset();
  ASSERT_TRUE(WaitFor([&] { return a3_in.load(); }));
  a3.join();
  // a holds its share again (a2 and a3's pass): its other waiter stays out until it hangs up.
  EXPECT_FALSE(a4_in.load());
  hang_up.request_stop();
  a4.join();
  EXPECT_FALSE(a4_in.load());
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(gate.running(), 3u);  // a2, a3's and b2
}

// A line only for keys that wait for the others' slots (wait_at_share false): a key
// that holds its share is turned away at once, and one below it waits for the next slot
// that ends, which the keys at their share cannot take from it.
TEST(FairTurnstileTest, WithoutWaitingAtItsShareAKeyThatHoldsItIsTurnedAwayAndOthersWait) {
  FairTurnstile gate({.slots = 2, .max_waiting = 2, .share = 1, .share_waiting = 1, .wait_at_share = false});
  std::optional<FairTurnstile::Pass> a = gate.Enter("a", Never());
  std::optional<FairTurnstile::Pass> b = gate.Enter("b", Never());
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate.Enter("a", Never()));
  EXPECT_EQ(gate.waiting(), 0u);
  std::atomic<bool> c_in{false};
  std::jthread c([&] {
    if (auto pass = gate.Enter("c", Never())) c_in = true;
  });
  ASSERT_TRUE(WaitFor([&] { return gate.waiting() == 1; }));
  a.reset();
  ASSERT_TRUE(WaitFor([&] { return c_in.load(); }));
}

// Waiters that give way: a full line takes an entry that does not give way by turning
// the newest of them away, and a freed slot goes to it before the earlier ones; an entry
// that gives way itself turns nobody away.
TEST(FairTurnstileTest, WaitersThatGiveWayMakeRoomForAndLetPassThoseThatDoNot) {
  FairTurnstile gate({.slots = 2, .max_waiting = 3, .share = 1, .share_waiting = 1, .wait_at_share = false});
  constexpr auto kGivesWay = FairTurnstile::Line::kGivesWay;
  std::optional<FairTurnstile::Pass> a = gate.Enter("failed a", Never(), {}, kGivesWay);
  std::optional<FairTurnstile::Pass> b = gate.Enter("failed b", Never(), {}, kGivesWay);
  ASSERT_TRUE(a && b);
  // Three waiters that give way fill the line, in this order.
  std::atomic<int> ended[3] = {0, 0, 0};  // 1: admitted, 2: turned away
  std::vector<std::jthread> failing;
  for (int i = 0; i < 3; ++i) {
    failing.emplace_back(
        [&, i] { ended[i] = gate.Enter("failed " + std::to_string(i), Never(), {}, kGivesWay) ? 1 : 2; });
    ASSERT_TRUE(WaitFor([&] { return gate.waiting() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_FALSE(gate.Enter("failed d", Never(), {}, kGivesWay)) << "one that gives way turns nobody away";
  EXPECT_FALSE(gate.Enter("failed 0", Never())) << "nor does its key's second entry";

  std::atomic<bool> clean_in[2] = {false, false};
  std::optional<FairTurnstile::Pass> clean_pass[2];  // held, as a request holds its place
  std::vector<std::jthread> clean;
  for (int i = 0; i < 2; ++i) {
    clean.emplace_back([&, i] {
      if (auto pass = gate.Enter("clean " + std::to_string(i), Never())) {
        clean_pass[i].emplace(std::move(*pass));
        clean_in[i] = true;
      }
    });
    // The newest waiter that gives way left for it.
    ASSERT_TRUE(WaitFor([&] { return ended[2 - i] == 2; }));
    EXPECT_EQ(gate.waiting(), 3u);
  }
  a.reset();
  ASSERT_TRUE(WaitFor([&] { return clean_in[0].load(); }));
  EXPECT_EQ(ended[0], 0) << "the earlier waiter that gives way still waits";
  b.reset();
  ASSERT_TRUE(WaitFor([&] { return clean_in[1].load(); }));
  clean.clear();
  clean_pass[0].reset();
  ASSERT_TRUE(WaitFor([&] { return ended[0] == 1; }));
  clean_pass[1].reset();
  failing.clear();
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(gate.running(), 0u);

  // Nobody to turn away: an entry that does not give way finds the line full as ever.
  FairTurnstile full({.slots = 1, .max_waiting = 1});
  auto held = full.Enter("x", Never());
  std::jthread waiter([&] { (void)full.Enter("y", Never()); });
  ASSERT_TRUE(WaitFor([&] { return full.waiting() == 1; }));
  EXPECT_FALSE(full.Enter("z", Never()));
  held.reset();
}

// Two ordinary keys that each hold a slot and wait, unbounded, for one more, until the
// crowd goes (it hangs up, and counts how many of its waiters got in).
class OrdinaryCrowd {
 public:
  explicit OrdinaryCrowd(FairTurnstile& gate) {
    for (const char* key : {"viewer 1", "viewer 2"}) held_.push_back(*gate.Enter(key, Never()));
    for (const char* key : {"viewer 1", "viewer 2"}) {
      waiters_.emplace_back([this, &gate, key] {
        if (gate.Enter(key, FairTurnstile::Clock::time_point::max(), hang_up_.get_token())) ++in_;
      });
    }
  }
  ~OrdinaryCrowd() {
    hang_up_.request_stop();
    waiters_.clear();
  }
  int in() const { return in_.load(); }

 private:
  std::vector<FairTurnstile::Pass> held_;
  std::atomic<int> in_{0};
  std::stop_source hang_up_;
  std::vector<std::jthread> waiters_;  // declared last: joined first
};

// Reserved slots: ordinary entries of any number of keys fill the others only (one at
// least, whatever is reserved), change entries those and the ones kept for changes,
// privileged ones every slot.
TEST(FairTurnstileTest, EachRankFillsOnlyTheSlotsOpenToIt) {
  struct Case {
    size_t slots, reserved, reserved_change;
    size_t ordinary;    // ordinary holders at most, each of a key of its own
    size_t change;      // change holders beside them
    size_t privileged;  // privileged holders beside those
  };
  for (Case c : {Case{4, 0, 0, 4, 0, 0}, Case{5, 1, 0, 4, 0, 1}, Case{3, 2, 0, 1, 0, 2}, Case{1, 1, 0, 1, 0, 0},
                 Case{2, 5, 0, 1, 0, 1}, Case{8, 3, 2, 3, 2, 3}, Case{4, 0, 2, 2, 2, 0}, Case{3, 1, 5, 1, 1, 1},
                 Case{1, 1, 1, 1, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.slots << "/" << c.reserved << "/" << c.reserved_change);
    FairTurnstile gate(
        {.slots = c.slots, .max_waiting = 0, .share = 1, .reserved = c.reserved, .reserved_change = c.reserved_change});
    std::vector<FairTurnstile::Pass> held;
    size_t before = 0;
    for (auto [rank, want] : {std::pair{FairTurnstile::Rank::kOrdinary, c.ordinary},
                              std::pair{FairTurnstile::Rank::kChange, c.change},
                              std::pair{FairTurnstile::Rank::kPrivileged, c.privileged}}) {
      for (int i = 0; i < 10; ++i) {
        const std::string key = std::to_string(static_cast<int>(rank)) + " " + std::to_string(i);
        if (auto p = gate.Enter(key, Never(), {}, FairTurnstile::Line::kBounded, rank)) held.push_back(std::move(*p));
      }
      EXPECT_EQ(held.size() - before, want) << static_cast<int>(rank);
      before = held.size();
    }
  }
}

// A crowd of ordinary keys fills its slots and its part of the line: a privileged entry
// still takes the reserved slot at once, a second one waits in a reserved place of the
// line, where an ordinary caller is turned away, and is served before the ordinary
// waiters ahead of it when the reserved slot comes back. Its key's share still holds.
TEST(FairTurnstileTest, APrivilegedEntryPassesACrowdOfOrdinaryKeys) {
  FairTurnstile gate({.slots = 3, .max_waiting = 3, .share = 2, .share_waiting = 2, .reserved = 1,
                      .reserved_waiting = 1});
  OrdinaryCrowd crowd(gate);
  ASSERT_TRUE(WaitFor([&] { return gate.waiting() == 2; }));
  EXPECT_FALSE(gate.Enter("viewer 3", Never()));  // the line's ordinary places are full

  std::optional<FairTurnstile::Pass> first =
      gate.Enter("admin", Never(), {}, FairTurnstile::Line::kBounded, FairTurnstile::Rank::kPrivileged);
  ASSERT_TRUE(first);
  std::atomic<bool> second_in{false};
  std::optional<FairTurnstile::Pass> second_pass;
  std::jthread second([&] {
    if (auto p = gate.Enter("admin 2", Never(), {}, FairTurnstile::Line::kBounded, FairTurnstile::Rank::kPrivileged)) {
      second_pass.emplace(std::move(*p));
      second_in = true;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return gate.waiting() == 3; }));
  // The line is full now, the reserved place too.
  EXPECT_FALSE(gate.Enter("admin 3", Never(), {}, FairTurnstile::Line::kBounded, FairTurnstile::Rank::kPrivileged));
  first.reset();
  ASSERT_TRUE(WaitFor([&] { return second_in.load(); }));
  second.join();
  EXPECT_EQ(crowd.in(), 0);
  EXPECT_EQ(gate.running(), 3u);

  // A privileged key holds only its share too.
  FairTurnstile shared({.slots = 3, .share = 1, .reserved = 2});
  auto own = shared.Enter("admin", Never(), {}, FairTurnstile::Line::kBounded, FairTurnstile::Rank::kPrivileged);
  ASSERT_TRUE(own);
  EXPECT_FALSE(shared.Enter("admin", FairTurnstile::Clock::now(), {}, FairTurnstile::Line::kBounded,
                            FairTurnstile::Rank::kPrivileged));

  EXPECT_EQ(crowd.in(), 0);
}

// The line keeps places as the slots do. With a crowd of ordinary keys holding their
// slots and their places in line, a change entry takes a slot kept for changes at once,
// and a second one waits in a place of the line kept for changes, where an ordinary
// caller is turned away; a third change is turned away once those places are full. The
// slot kept for privileged entries stays free for them meanwhile, and when a slot open
// to changes comes back, the waiting change is served before the ordinary waiters ahead
// of it.
TEST(FairTurnstileTest, AChangeEntryPassesACrowdOfOrdinaryKeysAndLeavesThePrivilegedPart) {
  FairTurnstile gate({.slots = 4, .max_waiting = 4, .share = 2, .share_waiting = 2, .reserved = 1,
                      .reserved_waiting = 1, .reserved_change = 1, .reserved_change_waiting = 1});
  constexpr auto kChange = FairTurnstile::Rank::kChange;
  OrdinaryCrowd crowd(gate);
  ASSERT_TRUE(WaitFor([&] { return gate.waiting() == 2; }));
  EXPECT_FALSE(gate.Enter("viewer 3", Never()));  // the line's ordinary places are full

  std::optional<FairTurnstile::Pass> first =
      gate.Enter("operator", Never(), {}, FairTurnstile::Line::kBounded, kChange);
  ASSERT_TRUE(first);
  std::atomic<bool> second_in{false};
  std::jthread second([&] {
    if (gate.Enter("operator 2", Never(), {}, FairTurnstile::Line::kBounded, kChange)) second_in = true;
  });
  ASSERT_TRUE(WaitFor([&] { return gate.waiting() == 3; }));
  EXPECT_FALSE(gate.Enter("viewer 3", Never()));
  EXPECT_FALSE(gate.Enter("operator 3", Never(), {}, FairTurnstile::Line::kBounded, kChange));
  // The fourth slot was left free for a privileged entry; one that goes frees no slot open
  // to a change.
  std::optional<FairTurnstile::Pass> admin =
      gate.Enter("admin", Never(), {}, FairTurnstile::Line::kBounded, FairTurnstile::Rank::kPrivileged);
  ASSERT_TRUE(admin);
  admin.reset();
  EXPECT_EQ(gate.waiting(), 3u);
  EXPECT_FALSE(second_in.load());
  first.reset();
  ASSERT_TRUE(WaitFor([&] { return second_in.load(); }));
  second.join();
  EXPECT_EQ(crowd.in(), 0);

  EXPECT_EQ(crowd.in(), 0);
}

// Per key: one attempt at a time, `burst` in a row, then one per period; other keys are
// not touched, and a refusal says when to come back.
TEST(AttemptLimitTest, OneAtATimeABurstThenOnePerPeriodForEachKey) {
  using std::chrono::seconds;
  const auto t0 = AttemptLimit::Clock::now();
  AttemptLimit limit(3, 10s);
  {
    auto first = limit.Begin("alice", t0);
    ASSERT_TRUE(first);
    auto second = limit.Begin("alice", t0);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), 1s);  // the one in flight ends soon
    EXPECT_TRUE(limit.Begin("bob", t0));
  }
  struct Case {
    seconds at;         // after t0
    bool begins;
    seconds retry_after;  // of a refusal
  };
  // The first attempt above took one of three.
  for (Case c : {Case{0s, true, 0s}, Case{0s, true, 0s}, Case{0s, false, 10s}, Case{4s, false, 6s},
                 Case{10s, true, 0s}, Case{10s, false, 10s}, Case{35s, true, 0s}, Case{35s, true, 0s},
                 Case{35s, false, 5s}}) {
    auto a = limit.Begin("alice", t0 + c.at);
    EXPECT_EQ(a.has_value(), c.begins) << c.at.count();
    if (!a) {
      EXPECT_EQ(a.error(), c.retry_after) << c.at.count();
    }
  }
  EXPECT_TRUE(limit.Begin("bob", t0 + 1s));
}

// Keys whose allowance is whole again and that hold nothing are forgotten once many
// are remembered; a key in flight is kept.
TEST(AttemptLimitTest, ForgetsTheKeysThatHaveNothingOutstanding) {
  const auto t0 = AttemptLimit::Clock::now();
  AttemptLimit limit(1, 1s);
  auto held = limit.Begin("held", t0);
  ASSERT_TRUE(held);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(limit.Begin("k" + std::to_string(i), t0 + std::chrono::seconds(2 * i)));
  EXPECT_LE(limit.keys(), 66u);
  EXPECT_FALSE(limit.Begin("held", t0 + 1h));  // still in flight, not forgotten
}

// A key's failures: none refused before the threshold; then a penalty that doubles with
// each further failure, up to the longest, each refusal saying when to come back; other
// keys untouched.
TEST(FailurePenaltyTest, PenaltiesGrowFromTheThresholdUpToTheLongest) {
  using std::chrono::seconds;
  const auto t0 = FailurePenalty::Clock::now();
  FailurePenalty penalty({.failures = 3, .first = 2s, .longest = 10s, .quiet = 1h});
  struct Case {
    seconds at;         // after t0, when the attempt begins and fails
    seconds refused;    // 0: it begins; else the Retry-After of its refusal
    seconds penalised;  // the penalty its failure starts (0: none)
  };
  for (Case c : {Case{0s, 0s, 0s}, Case{0s, 0s, 0s}, Case{1s, 0s, 2s}, Case{2s, 1s, 0s}, Case{3s, 0s, 4s},
                 Case{5s, 2s, 0s}, Case{7s, 0s, 8s}, Case{15s, 0s, 10s}, Case{25s, 0s, 10s}, Case{30s, 5s, 0s}}) {
    SCOPED_TRACE(c.at.count());
    auto attempt = penalty.Begin("192.0.2.1", t0 + c.at);
    if (c.refused > 0s) {
      ASSERT_FALSE(attempt);
      EXPECT_EQ(attempt.error(), c.refused);
      continue;
    }
    ASSERT_TRUE(attempt);
    const std::optional<FailurePenalty::Clock::duration> in_force = attempt->Failed(t0 + c.at);
    EXPECT_EQ(in_force.value_or(0s), c.penalised);
  }
  EXPECT_TRUE(penalty.Begin("192.0.2.2", t0 + 30s));
}

// After a penalty has run, the key is on probation: one attempt at a time, until it is
// forgotten after a quiet time; then it starts afresh. Below the threshold, attempts run
// side by side.
TEST(FailurePenaltyTest, APenalisedKeyMakesOneAttemptAtATimeUntilForgotten) {
  using std::chrono::seconds;
  const auto t0 = FailurePenalty::Clock::now();
  FailurePenalty penalty({.failures = 2, .first = 2s, .longest = 60s, .quiet = 100s});
  {
    auto a = penalty.Begin("k", t0), b = penalty.Begin("k", t0);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->FailedLately());
    EXPECT_FALSE(a->Failed(t0));
    EXPECT_EQ(b->Failed(t0), seconds(2));
  }
  {
    auto probation = penalty.Begin("k", t0 + 2s);
    ASSERT_TRUE(probation);
    EXPECT_TRUE(probation->FailedLately());
    auto beside = penalty.Begin("k", t0 + 2s);
    ASSERT_FALSE(beside);
    EXPECT_EQ(beside.error(), 2s);
  }  // it did not fail (a right password, or no check): nothing is counted
  EXPECT_TRUE(penalty.Begin("k", t0 + 3s));
  // Quiet for long enough: forgotten, and two may again fail side by side before a penalty.
  {
    auto a = penalty.Begin("k", t0 + 103s), b = penalty.Begin("k", t0 + 103s);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->FailedLately());
    EXPECT_FALSE(a->Failed(t0 + 103s));
  }
  EXPECT_TRUE(penalty.Begin("k", t0 + 104s));
}

// The table is bounded: expired keys are swept as others fail, and when it is full a new
// key takes the place of the one that failed longest ago, a key not in penalty before one
// in penalty. A new key is never refused for want of room.
TEST(FailurePenaltyTest, TheTableOfKeysIsBoundedAndSwept) {
  using std::chrono::seconds;
  const auto t0 = FailurePenalty::Clock::now();
  // `times` attempts of `key` begun together at `at`, each failing.
  auto fail = [](FailurePenalty& p, const std::string& key, FailurePenalty::Clock::time_point at, int times = 1) {
    std::vector<FailurePenalty::Attempt> attempts;
    for (int i = 0; i < times; ++i) {
      auto attempt = p.Begin(key, at);
      ASSERT_TRUE(attempt) << key;
      attempts.push_back(std::move(*attempt));
    }
    for (FailurePenalty::Attempt& a : attempts) (void)a.Failed(at);
  };

  FailurePenalty full({.failures = 1, .first = 10s, .longest = 100s, .quiet = 1h, .max_keys = 3});
  fail(full, "penalised", t0, 3);  // 10 s, 20 s, 40 s: until t0 + 40 s
  fail(full, "old", t0 + 1s);      // until t0 + 11 s
  fail(full, "recent", t0 + 25s);
  fail(full, "new", t0 + 26s);  // "old" makes room, though "penalised" failed earlier
  EXPECT_EQ(full.keys(), 3u);
  EXPECT_TRUE(full.Begin("old", t0 + 27s)) << "forgotten: begins afresh";
  EXPECT_FALSE(full.Begin("penalised", t0 + 27s)) << "kept";
  EXPECT_FALSE(full.Begin("new", t0 + 27s));

  // Many keys that failed once, each forgotten after its quiet time: the sweep keeps the
  // table near the keys of the last quiet time, far below its bound.
  FailurePenalty swept({.failures = 5, .first = 2s, .longest = 60s, .quiet = 10s, .max_keys = 100000});
  for (int i = 0; i < 1000; ++i) fail(swept, "k" + std::to_string(i), t0 + seconds(i));
  EXPECT_LE(swept.keys(), 65u);
}

TEST(SharedCallsTest, CallersOfTheSameKeyShareOneRunAndOthersRunTheirOwn) {
  SharedCalls<std::string> calls;
  std::atomic<int> runs{0};
  std::latch release(1);
  auto slow = [&](std::string v) {
    return [&, v] {
      ++runs;
      release.wait();
      return v;
    };
  };
  std::vector<std::string> got(6);
  std::vector<std::jthread> callers;
  callers.emplace_back([&] { got[0] = calls.Do("a", slow("first a")); });
  ASSERT_TRUE(WaitFor([&] { return runs == 1; }));
  for (int i = 1; i < 5; ++i) callers.emplace_back([&, i] { got[i] = calls.Do("a", slow("late a")); });
  callers.emplace_back([&] { got[5] = calls.Do("b", slow("b")); });
  ASSERT_TRUE(WaitFor([&] { return calls.joins() == 4 && runs == 2; }));
  release.count_down();
  callers.clear();
  EXPECT_EQ(got, (std::vector<std::string>{"first a", "first a", "first a", "first a", "first a", "b"}));
  EXPECT_EQ(runs, 2);
  // Nothing is kept once the run ended.
  EXPECT_EQ(calls.Do("a", [] { return std::string("again"); }), "again");
}

TEST(SharedCallsTest, AFailingRunFailsEveryoneWhoWaitedForIt) {
  SharedCalls<int> calls;
  std::latch release(1);
  std::atomic<int> failed{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      try {
        (void)calls.Do("k", [&]() -> int {
          release.wait();
          throw std::runtime_error("tool gone");
        });
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tool gone");
        ++failed;
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return calls.joins() == 2; }));
  release.count_down();
  callers.clear();
  EXPECT_EQ(failed, 3);
}

TEST(SharedCallsTest, AfterForgetANewCallerStartsItsOwnRun) {
  SharedCalls<std::string> calls;
  std::latch release(1);
  std::atomic<bool> running{false};
  std::string old_value;
  std::jthread before([&] {
    old_value = calls.Do("k", [&] {
      running = true;
      release.wait();
      return std::string("before the change");
    });
  });
  ASSERT_TRUE(WaitFor([&] { return running.load(); }));
  calls.Forget();
  // Returns while the old run still waits: it did not join it.
  EXPECT_EQ(calls.Do("k", [] { return std::string("after the change"); }), "after the change");
  release.count_down();
  before.join();
  EXPECT_EQ(old_value, "before the change");
  EXPECT_EQ(calls.joins(), 0u);
}

TEST(KeptResultTest, KeepsTheFirstSuccessUntilForgotten) {
  KeptResult<int> kept;
  int reads = 0;
  auto failing = [&]() -> Result<int> {
    ++reads;
    return Fail(Error::New("tool failed"));
  };
  auto reading = [&](int v) {
    return [&, v]() -> Result<int> {
      ++reads;
      return v;
    };
  };
  EXPECT_FALSE(kept.Get(failing)) << "a failure is not kept";
  EXPECT_EQ(kept.Get(reading(1)).value_or(0), 1);
  EXPECT_EQ(kept.Get(reading(2)).value_or(0), 1) << "kept";
  EXPECT_EQ(kept.Get(failing).value_or(0), 1);
  EXPECT_EQ(reads, 2);
  kept.Forget();
  EXPECT_EQ(kept.Get(reading(3)).value_or(0), 3);
  EXPECT_EQ(reads, 3);
}

// A read of 1 that has begun and waits for `release`; the reader gets its own value.
std::jthread ReadingUntilReleased(KeptResult<int>& kept, std::latch& release) {
  auto reading = std::make_shared<std::atomic<bool>>(false);  // outlives a reader this test gave up on
  std::jthread reader([&kept, &release, reading] {
    EXPECT_EQ(kept.Get([&]() -> Result<int> {
                    *reading = true;
                    release.wait();
                    return 1;
                  })
                  .value_or(0),
              1);
  });
  EXPECT_TRUE(WaitFor([&] { return reading->load(); }));
  return reader;
}

TEST(KeptResultTest, AReadThatBeganBeforeForgetIsNotKept) {
  KeptResult<int> kept;
  std::latch release(1);
  std::jthread old_read = ReadingUntilReleased(kept, release);
  kept.Forget();
  release.count_down();
  old_read.join();
  EXPECT_EQ(kept.Get([]() -> Result<int> { return 2; }).value_or(0), 2);
}

// A reader that comes while Forget() is under way (here: at its very end, from its
// observer) never joins the read that began before it, and no value of that read
// survives: neither the old reader's nor one kept from it.
TEST(KeptResultTest, NoReaderAfterForgetGetsTheValueOfAReadFromBefore) {
  KeptResult<int> kept;
  std::latch release(1);
  std::jthread old_read = ReadingUntilReleased(kept, release);

  std::atomic<int> during{0};
  bool released = false;
  kept.SetForgetObserverForTesting([&] {
    // Had it joined the old read, it would wait for it: the old read is let go only
    // when this reader has not come back, so that a failing test ends rather than hangs.
    std::jthread reader([&] { during = kept.Get([]() -> Result<int> { return 2; }).value_or(0); });
    if (!WaitFor([&] { return during.load() != 0; })) {
      released = true;
      release.count_down();
    }
  });
  kept.Forget();
  kept.SetForgetObserverForTesting(nullptr);
  EXPECT_EQ(during.load(), 2) << "a reader after the change got the value of a read from before it";
  if (!released) release.count_down();
  old_read.join();
  int reads = 0;
  EXPECT_EQ(kept.Get([&]() -> Result<int> {
                  ++reads;
                  return 3;
                })
                .value_or(0),
            2);
  EXPECT_EQ(reads, 0) << "the value read after the change is the one kept";
}

}  // namespace
}  // namespace orvel::edge::admission
