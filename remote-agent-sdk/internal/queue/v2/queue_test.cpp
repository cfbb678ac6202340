#include "remote-agent-sdk/internal/queue/v2/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/testing/testing.h"

namespace orvel::sdk::queue::v2 {
namespace {

using testutil::WaitFor;

std::vector<int> Drain(Queue<int>& q) {
  std::vector<int> out;
  while (q.Count() > 0) out.push_back(q.Pop());
  return out;
}

TEST(QueueTest, PushOnAFullQueueDropsTheOldest) {
  Queue<int> q(3);
  for (int i = 1; i <= 5; ++i) q.Push(i);
  EXPECT_EQ(q.Count(), 3u);
  EXPECT_EQ(q.Top(), 3);
  EXPECT_EQ(Drain(q), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(q.Top(), std::nullopt);
}

TEST(QueueTest, RemoveTakesOnlyAnItemStillQueued) {
  Queue<std::shared_ptr<int>> q(2);
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(1), c = std::make_shared<int>(1);
  q.Push(a);
  q.Push(b);
  q.Push(c);  // a is dropped
  EXPECT_FALSE(q.Remove(a));
  EXPECT_TRUE(q.Remove(c));  // by identity, not by value
  EXPECT_EQ(q.Count(), 1u);
  EXPECT_EQ(q.Top(), b);
}

TEST(QueueTest, WaitersWakeOnPushAndOnCancellation) {
  Queue<int> q(2);
  auto [ctx, cancel] = Context::WithCancel(Context());

  std::jthread waiter([&] { q.Wait(ctx); });
  q.Push(7);
  waiter.join();
  EXPECT_EQ(q.Pop(), 7);

  std::atomic<int> popped{-1};
  std::jthread popper([&] { popped = q.PopCtx(ctx).value_or(0); });
  q.Push(8);
  popper.join();
  EXPECT_EQ(popped.load(), 8);

  // An empty queue: cancellation ends PopCtx with nothing and Wait at once.
  std::jthread late([&] {
    EXPECT_EQ(q.PopCtx(ctx), std::nullopt);
    q.Wait(ctx);
  });
  cancel();
  late.join();
}

TEST(QueueTest, PushCtxWaitsForRoomOrCancellation) {
  Queue<int> q(1);
  q.Push(1);
  auto [ctx, cancel] = Context::WithCancel(Context());

  std::atomic<bool> pushed{false};
  std::jthread pusher([&] {
    EXPECT_TRUE(q.PushCtx(ctx, 2));
    pushed = true;
  });
  EXPECT_EQ(q.Pop(), 1);  // makes room
  ASSERT_TRUE(WaitFor([&] { return pushed.load(); }));
  pusher.join();
  EXPECT_EQ(q.Top(), 2);

  std::jthread refused([&] {
    auto st = q.PushCtx(ctx, 3);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "context canceled");
  });
  cancel();
  refused.join();
  EXPECT_EQ(Drain(q), (std::vector<int>{2}));
}

}  // namespace
}  // namespace orvel::sdk::queue::v2
