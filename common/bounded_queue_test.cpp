#include "common/bounded_queue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"

namespace orvel {
namespace {

std::vector<int> DrainQueue(BoundedQueue<int>& q) {
  std::vector<int> out;
  while (q.Count() > 0) out.push_back(q.Pop());
  return out;
}

TEST(BoundedQueueTest, EachOverflowRuleOnAFullQueue) {
  struct Case {
    Overflow rule;
    std::string error;  // of the push into the full queue; empty: accepted
    std::vector<int> left;
  };
  auto [ended, cancel] = Context::WithCancel(Context());
  cancel();
  for (const Case& c : {Case{Overflow::kRefuse, "full", {1, 2}}, Case{Overflow::kDropOldest, "", {2, 3}},
                        Case{Overflow::kWait, "context canceled", {1, 2}}}) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    BoundedQueue<int> q(2, c.rule);
    ASSERT_TRUE(q.Push(1, ended));  // room: no rule applies, not even an ended context's
    ASSERT_TRUE(q.Push(2, ended));
    auto st = q.Push(3, ended);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    if (c.rule == Overflow::kRefuse) {
      EXPECT_TRUE(st.error().Is(ErrQueueFull));
    }
    EXPECT_EQ(DrainQueue(q), c.left);
  }
}

// Items count as their value in bytes; the queue holds at most 10 of them in its ordinary
// room, and one reserved place beyond.
TEST(BoundedQueueTest, ByteBoundAndReservedRoomUnderEachRule) {
  struct Case {
    Overflow rule;
    std::string error;  // of the 5-byte push beyond the bound; empty: accepted
    std::vector<int> left;
  };
  auto [ended, cancel] = Context::WithCancel(Context());
  cancel();
  for (const Case& c : {Case{Overflow::kRefuse, "full", {6, 0, 4}}, Case{Overflow::kDropOldest, "", {0, 4, 5}},
                        Case{Overflow::kWait, "context canceled", {6, 0, 4}}}) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    BoundedQueue<int> q(100, c.rule, {.max_bytes = 10, .reserved = 1});
    ASSERT_TRUE(q.Push(6, 6, Room::kOrdinary, ended));
    ASSERT_TRUE(q.Push(0, 0, Room::kReserved));  // beyond the bound, in its own room
    auto second = q.Push(-1, 0, Room::kReserved);
    ASSERT_FALSE(second);  // the reserved room is full, whatever the rule
    EXPECT_TRUE(second.error().Is(ErrQueueFull));
    ASSERT_TRUE(q.Push(4, 4, Room::kOrdinary, ended));  // exactly the bound
    EXPECT_EQ(q.Bytes(), 10u);
    auto st = q.Push(5, 5, Room::kOrdinary, ended);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    EXPECT_EQ(DrainQueue(q), c.left);
    EXPECT_EQ(q.Bytes(), 0u);
    // One item larger than the whole bound still passes an empty queue.
    ASSERT_TRUE(q.Push(20, 20, Room::kOrdinary, ended));
  }
}

}  // namespace
}  // namespace orvel
