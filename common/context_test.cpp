#include "common/context.h"

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "common/text_forms.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_TRUE(bg.SleepFor(1ms));
}

TEST(ContextTest, CancelEndsChildrenWithCanceled) {
  auto [parent, cancel] = Context::WithCancel(Context());
  auto [child, child_cancel] = Context::WithTimeout(parent, 1h);
  std::jthread canceller([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(child.SleepFor(1h));  // woken by the parent's cancellation
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ErrContextCanceled));
  EXPECT_TRUE(parent.Err()->Is(ErrContextCanceled));
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), 20ms);
  EXPECT_FALSE(ctx.SleepFor(1h));
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  cancel();  // after the deadline, cancelling changes nothing
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  auto [child, child_cancel] = Context::WithCancel(ctx);  // born of an ended parent
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
}

TEST(ContextTest, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = Context::WithCancel(Context());
  auto [child, child_cancel] = Context::WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

// Threads of this process, from the kernel's own count.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ContextTest, DroppedContextStopsItsTimer) {
  // A timed context owns a timer thread: dropping the context must stop and join it at
  // once (a leaked timer would pile up threads; one left waiting would hang here for an
  // hour), and must not end the parent. A joined thread leaves the kernel's count a
  // moment after the join returns, hence the short waits.
  auto [parent, cancel_parent] = Context::WithCancel(Context());
  const int before = ThreadCount();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = Context::WithTimeout(parent, 1h);
    EXPECT_TRUE(testutil::WaitFor([&] { return ThreadCount() == before + 1; }, 5s)) << ThreadCount();
  }
  EXPECT_TRUE(testutil::WaitFor([&] { return ThreadCount() == before; }, 5s)) << ThreadCount();
  EXPECT_FALSE(parent.Done());
}

}  // namespace
}  // namespace orvel
