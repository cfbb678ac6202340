/*
 * Checks the queue on its own, then a running hub whose dispatcher thread feeds three clients: one
 * that never reads, one that follows all keys and one that follows only "b". The hub test pushes
 * one update at a time and waits until the reader has it, so the queue stays short and the order
 * of receipt can be compared exactly.
 */
#include "orvel-edge/internal/streamhub/streamhub.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvel::edge::streamhub {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, EleventhPushIsRefusedAndPopEndsWithItsContext) {
  Queue q;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.Push(MakeEvent("k", i)));
  auto st = q.Push(MakeEvent("k", 10));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "full");
  EXPECT_EQ(q.count(), 10u);
  auto [ctx, cancel] = Context::WithCancel(Context());
  EXPECT_EQ((*q.Pop(ctx))->value, 0);  // first in, first out
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(q.Pop(ctx));
  // The queue is empty by now, so the last Pop has to wait; the cancel from this thread is what
  // ends it.
  std::jthread later([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(q.Pop(ctx));
}

TEST(HubTest, StalledClientIsDroppedWhileOthersGetEveryUpdate) {
  Hub hub;
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::jthread dispatcher([&, ctx = ctx] { hub.Run(ctx); });

  auto stalled = std::make_shared<HubClient>("apiclient", "", /*buffer=*/2);  // never reads
  auto reader = std::make_shared<HubClient>("apiclient", "");
  auto keyed = std::make_shared<HubClient>("apiclient", "b");
  hub.Register(stalled);
  hub.Register(reader);
  hub.Register(keyed);

  // What each reader received, in order: every update, and only key "b" for `keyed`.
  std::vector<int> got, got_keyed, want, want_keyed;
  for (int i = 0; i < 30; ++i) {
    // True for 0, 3, ... 27: ten of the 30 updates go to `keyed`.
    const bool b = i % 3 == 0;
    ASSERT_TRUE(hub.queue().Push(MakeEvent(b ? "b" : "a", i)));
    want.push_back(i);
    Event e;
    if (reader->Next(ctx, 5s, e) == HubClient::Wait::kItem) got.push_back(e->value.get<int>());
    if (b) {
      want_keyed.push_back(i);
      if (keyed->Next(ctx, 5s, e) == HubClient::Wait::kItem && e->key == "b") got_keyed.push_back(e->value.get<int>());
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_keyed, want_keyed);
  // Its buffer holds 2, so the third update overflows it.
  EXPECT_TRUE(stalled->closed());
  Event obj;
  EXPECT_EQ(stalled->Next(ctx, 1ms, obj), HubClient::Wait::kClosed);
  EXPECT_EQ(keyed->Next(ctx, 10ms, obj), HubClient::Wait::kTimeout);

  hub.Unregister(stalled);
  EXPECT_EQ(hub.ClientCount(), 2u);
  hub.CloseAll();
  EXPECT_EQ(reader->Next(ctx, 1s, obj), HubClient::Wait::kClosed);
  // Run returns only when its context ends, and the dispatcher's destructor joins the thread.
  cancel();
}

}  // namespace
}  // namespace orvel::edge::streamhub
