#include "tunvex/internal/queue/queue.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvel::tunvex::queue {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, Pushv2RefusesBeyondCapacityAndKeepsOrder) {
  Queue<std::string> q(3);
  for (std::string s : {"a", "b", "c"}) ASSERT_TRUE(q.Pushv2(s).has_value());
  auto full = q.Pushv2("d");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(ErrFull));
  EXPECT_EQ(full.error().message(), "full");
  EXPECT_EQ(q.Count(), 3u);

  Context background;
  EXPECT_EQ(q.Pop(background), "a");
  ASSERT_TRUE(q.Pushv2("e").has_value());  // room again
  EXPECT_EQ(q.Pop(background), "b");
  EXPECT_EQ(q.Pop(background), "c");
  EXPECT_EQ(q.Pop(background), "e");
  EXPECT_EQ(q.Count(), 0u);
}

TEST(QueueTest, PopEndsWithItsContext) {
  Queue<int> q(1);
  auto [ctx, cancel] = Context::WithTimeout(Context(), 50ms);
  EXPECT_EQ(q.Pop(ctx), std::nullopt);  // deadline
  auto [ended, cancel2] = Context::WithCancel(Context());
  cancel2();
  ASSERT_TRUE(q.Pushv2(1).has_value());
  EXPECT_EQ(q.Pop(ended), std::nullopt);  // an ended context takes nothing
  EXPECT_EQ(q.Count(), 1u);

  auto [live, cancel3] = Context::WithCancel(Context());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel3();
  });
  Queue<int> empty(1);
  EXPECT_EQ(empty.Pop(live), std::nullopt);
  canceller.join();
}

TEST(QueueTest, ManyProducersOneConsumerLoseNothingThatWasAccepted) {
  Queue<int> q(64);
  std::atomic<int> accepted{0};
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (q.Push(i)) accepted.fetch_add(1);
      }
    });
  }
  int taken = 0;
  Context background;
  while (taken < 4000) {
    if (q.Pop(background)) ++taken;
  }
  producers.clear();
  EXPECT_EQ(accepted.load(), 4000);
  EXPECT_EQ(q.Count(), 0u);
}

}  // namespace
}  // namespace orvel::tunvex::queue
