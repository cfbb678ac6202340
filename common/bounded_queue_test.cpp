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

}  // namespace
}  // namespace orvel
