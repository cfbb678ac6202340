/*
 * Exercises the tunnel's queue through its public calls: refusal when full, the byte bound beside
 * the reserved room, the end of a wait, and concurrent use. The first three tests fill the queue
 * with Pushv2, which refuses at once, and the last uses Push, which waits for room. Count and
 * Bytes are compared after pops to show that taken messages give their room back.
 */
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

TEST(QueueTest, BytesBoundTheOrdinaryRoomAndControlMessagesKeepTheirOwn) {
  Queue<std::string> q(100, 10);
  ASSERT_TRUE(q.Pushv2("aaaaaa", 6).has_value());
  auto over = q.Pushv2("bbbbb", 5);  // 11 bytes would exceed the bound
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrFull));
  ASSERT_TRUE(q.Pushv2("cccc", 4).has_value());  // exactly the bound
  EXPECT_EQ(q.Bytes(), 10u);
  // Control messages pass while the ordinary room is full, up to their own room.
  for (size_t i = 0; i < kReservedMessages; ++i) ASSERT_TRUE(q.Pushv2("end", 0, Room::kReserved).has_value());
  // The reserved room has its own limit: after kReservedMessages entries the next control message
  // is refused too.
  EXPECT_FALSE(q.Pushv2("end", 0, Room::kReserved).has_value());

  Context background;
  EXPECT_EQ(q.Pop(background), "aaaaaa");
  EXPECT_EQ(q.Bytes(), 4u);
  ASSERT_TRUE(q.Pushv2("dddddd", 6).has_value());  // the popped bytes are free again
  EXPECT_EQ(q.Pop(background), "cccc");
  // Both rooms share one order: the control messages leave after "cccc" and before "dddddd", which
  // was pushed later.
  for (size_t i = 0; i < kReservedMessages; ++i) EXPECT_EQ(q.Pop(background), "end");
  EXPECT_EQ(q.Pop(background), "dddddd");
  EXPECT_EQ(q.Bytes(), 0u);

  // One message larger than the whole bound still passes an empty queue.
  ASSERT_TRUE(q.Pushv2(std::string(20, 'x'), 20).has_value());
  // The queue holds 20 bytes against a bound of 10, so even one more byte is refused until the
  // large message is popped.
  EXPECT_FALSE(q.Pushv2("y", 1).has_value());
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
  // Cancels while Pop is most likely already waiting, to show that cancelling wakes it.
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel3();
  });
  Queue<int> empty(1);
  EXPECT_EQ(empty.Pop(live), std::nullopt);
  canceller.join();
}

// With room for 64 of 4000 messages the producers have to wait for the consumer again and again.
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
  // Joins the producers before the counter is read: a message can be popped before its producer
  // has counted it.
  producers.clear();
  EXPECT_EQ(accepted.load(), 4000);
  EXPECT_EQ(q.Count(), 0u);
}

}  // namespace
}  // namespace orvel::tunvex::queue
