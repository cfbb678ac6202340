/*
 * Runs retry schedules against a fake clock, so minutes of waiting take no real time, and compares
 * the exact waits, attempt counts and final errors. One check draws from the real random source
 * and can test only bounds.
 */
#include "orvel-vrk-agent/internal/helper/backoff/backoff.h"

#include <gtest/gtest.h>

#include "common/text_forms.h"
#include "orvel-vrk-agent/internal/helper/backoff/fake_timing.h"

namespace orvel::agent::backoff {
namespace {

using namespace std::chrono_literals;

const Error kBusy = Error::New("login failed by status 503, retrying...");

std::vector<std::string> Texts(const std::vector<Duration>& ds) {
  std::vector<std::string> out;
  for (Duration d : ds) out.push_back(DurationText(d));
  return out;
}

// The fake draw of 0.5 cancels the variation, so the waits are the plain sequence: times 1.5 each,
// until 37.97 s is cut to 30 s.
TEST(Backoff, GrowsToItsCapAndStopsAtTheLimit) {
  FakeTiming fake;
  int attempts = 0;
  std::vector<std::string> notified;
  Result<int> r = Retry<int>(
      Context(), Policy{.initial = 5s, .max = 30s, .max_elapsed = 3min},
      [&]() -> Attempt<int> {
        ++attempts;
        return Fail(kBusy);
      },
      [&](const Error& e, Duration wait) { notified.push_back(e.message() + " " + DurationText(wait)); },
      fake.timing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kBusy));  // the last attempt's error
  // 155.9 s have passed after the eighth wait; another 30 s would end past 3 minutes.
  EXPECT_EQ(Texts(fake.waits),
            (std::vector<std::string>{"5s", "7.5s", "11.25s", "16.875s", "25.3125s", "30s", "30s", "30s"}));
  // One attempt more than there are waits: the ninth fails, is refused a further wait, and is not
  // notified.
  EXPECT_EQ(attempts, 9);
  ASSERT_EQ(notified.size(), 8u);
  EXPECT_EQ(notified[1], "login failed by status 503, retrying... 7.5s");
}

TEST(Backoff, VariesEachWaitByHalfEitherWay) {
  // A draw of 0 gives the lower edge, 5 - 2.5 = 2.5 s, then 7.5 - 3.75 = 3.75 s. The second wait
  // grows from the unvaried 5 s, not from the varied wait before it.
  for (auto [random, first, second] : {std::tuple{0.0, "2.5s", "3.75s"}, std::tuple{0.75, "6.25s", "9.375s"}}) {
    FakeTiming fake;
    fake.random = random;
    ExponentialBackOff b(Policy{.initial = 5s, .max = 30s}, fake.timing);
    EXPECT_EQ(DurationText(*b.Next()), first);
    EXPECT_EQ(DurationText(*b.Next()), second);
  }
  // The real source stays within the bounds.
  ExponentialBackOff b(Policy{.initial = 1s, .max = 1s}, Timing::Real());
  for (int i = 0; i < 100; ++i) {
    Duration d = *b.Next();
    EXPECT_GE(d, 500ms);
    EXPECT_LE(d, 1500ms);
  }
}

TEST(Backoff, EndsOnSuccessPermanentFailureOrContext) {
  FakeTiming fake;
  int attempts = 0;
  Policy no_limit{.initial = 1s, .max = 60s};
  Result<std::string> ok = Retry<std::string>(
      Context(), no_limit,
      [&]() -> Attempt<std::string> {
        if (++attempts < 50) return Fail(kBusy);  // no limit: as long as it takes
        return std::string("t0k");
      },
      nullptr, fake.timing);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "t0k");
  // Growing from 1 s by 1.5, the twelfth wait reaches the cap; the 49 waits here go well past
  // that.
  EXPECT_EQ(fake.waits.back(), 60s);

  const Error refused = Error::New("login failed");
  attempts = 0;
  Status perm = Retry<void>(
      Context(), no_limit,
      [&]() -> Attempt<void> {
        ++attempts;
        return Permanent(refused);
      },
      nullptr, fake.timing);
  ASSERT_FALSE(perm);
  EXPECT_TRUE(perm.error().Is(refused));
  // A permanent failure returns before the schedule is asked for a wait.
  EXPECT_EQ(attempts, 1);

  auto [ctx, cancel] = Context::WithCancel(Context());
  cancel();
  // The fake sleep ignores its context, so the flag makes it report an end. The cancelled context
  // then supplies the error; without the cancel, Retry would return kBusy.
  fake.end_on_sleep = true;
  Status ended = Retry<void>(ctx, no_limit, [&]() -> Attempt<void> { return Fail(kBusy); }, nullptr, fake.timing);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrContextCanceled));
}

TEST(Backoff, ExtremePoliciesStayInRange) {
  FakeTiming fake;
  // The first wait is clamped to about half the int64 range; multiplied by 1e300 it becomes
  // infinite and is clamped back to the same value.
  ExponentialBackOff huge(Policy{.initial = Duration::max(), .max = Duration::max(), .multiplier = 1e300}, fake.timing);
  for (int i = 0; i < 5; ++i) {
    Duration d = *huge.Next();
    EXPECT_GT(d, 1000h);
  }
  // The negative first wait becomes 0, the randomization is held at 1, and 0 times NaN is NaN,
  // which is clamped to 0 again.
  ExponentialBackOff odd(Policy{.initial = -5s, .max = 10s, .multiplier = std::nan(""), .randomization = 7},
                         fake.timing);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*odd.Next(), Duration::zero());
}

}  // namespace
}  // namespace orvel::agent::backoff
