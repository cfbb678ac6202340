// The pace floor on a simulated clock: bytes sent (or taken) early buy no more than the
// grace of stalling later, while a link that keeps the pace on average completes,
// pauses of less than the grace included when it makes up for them.
#include "orvel-edge/lib/web/pace_floor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace orvel::edge::web::conn_internal {
namespace {

using namespace std::chrono_literals;
using Duration = PaceFloor::Clock::duration;

constexpr uint64_t kKiB = 1024;
// The server's own floor: 16 KiB a second, with a minute's grace.
const Pace kFloor{.bytes_per_second = 16 * kKiB, .grace = 60s};

// A link as the server sees it: phases of waiting for the client, repeated; while it
// sends, its bytes arrive every 1/16 s (so that every figure below is exact).
struct Phase {
  Duration lasts;
  uint64_t bytes_per_second;  // 0: a pause
};
constexpr Duration kStep = 62500us;

// Runs `phases` over and over on `pace` until `bytes` have been counted: whether the
// client kept the floor's pace to the end.
bool Completes(PaceFloor& pace, const std::vector<Phase>& phases, uint64_t bytes) {
  uint64_t counted = 0;
  while (true) {
    for (const Phase& p : phases) {
      if (p.bytes_per_second == 0) {
        // A pause: one wait, which the floor ends once it has waited all it allows.
        if (p.lasts >= pace.Allowance()) return false;
        pace.Waited(p.lasts);
        continue;
      }
      for (Duration t{0}; t < p.lasts; t += kStep) {
        if (kStep >= pace.Allowance()) return false;
        pace.Waited(kStep);
        pace.Took(p.bytes_per_second / 16);
        counted += p.bytes_per_second / 16;
        if (counted >= bytes) return true;
      }
    }
  }
}

// An honest slow link completes: one that keeps 16 KiB/s on average over each pause of
// 50 s and the sending that follows it (50 s at 32 KiB/s: 1600 KiB every 100 s) takes
// 100 MiB to the end, whichever comes first; so do pauses of 59 s made up for as well.
// One that pauses past the grace, or keeps less than the floor's pace, falls behind.
TEST(PaceFloorTest, ALinkThatKeepsThePaceOnAverageCompletesWithItsPauses) {
  struct Case {
    const char* what;
    std::vector<Phase> phases;
    bool completes;
  } cases[] = {
      {"pauses of 50 s, each made up for at 32 KiB/s", {{50s, 0}, {50s, 32 * kKiB}}, true},
      {"sending first, then the pause", {{50s, 32 * kKiB}, {50s, 0}}, true},
      {"pauses of 59 s, each made up for at 48 KiB/s", {{59s, 0}, {30s, 48 * kKiB}}, true},
      {"steadily at 16 KiB/s", {{1s, 16 * kKiB}}, true},
      {"pauses of 61 s", {{61s, 0}, {61s, 32 * kKiB}}, false},
      {"pauses of 50 s, sending at 16 KiB/s in between", {{50s, 0}, {50s, 16 * kKiB}}, false},
      {"steadily at 15 KiB/s", {{1s, 15 * kKiB}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PaceFloor pace(kFloor);
    EXPECT_EQ(Completes(pace, c.phases, 100 * 1024 * kKiB), c.completes);
  }
}

// Bytes sent early buy no more than the grace: 4 GiB at once, then a byte every 59 s, is
// cut at its second such wait, a minute after the bytes stopped (with a credit of what
// the bytes were due in, it would have gone on for about 73 hours). A floor's pace is
// the same rule for an answer taken and a body sent.
TEST(PaceFloorTest, BytesSentEarlyBuyNoMoreThanTheGrace) {
  PaceFloor pace(kFloor);
  pace.Took(uint64_t{4} << 30);
  EXPECT_EQ(pace.Allowance(), Duration(60s));
  Duration waited{0};
  int trickles = 0;
  while (!pace.Behind()) {
    const Duration wait = std::min<Duration>(59s, pace.Allowance());
    pace.Waited(wait);
    waited += wait;
    if (wait == Duration(59s)) {
      pace.Took(1);
      ++trickles;
    }
  }
  EXPECT_EQ(trickles, 1);
  EXPECT_LT(waited, Duration(61s));

  // A client that stops at once is cut after the grace, to the microsecond.
  PaceFloor stalled(kFloor);
  stalled.Waited(60s - 1us);
  EXPECT_FALSE(stalled.Behind());
  stalled.Waited(1us);
  EXPECT_TRUE(stalled.Behind());

  // No floor: never behind.
  PaceFloor none(Pace{});
  none.Waited(24h * 365);
  EXPECT_FALSE(none.active());
  EXPECT_FALSE(none.Behind());
}

}  // namespace
}  // namespace orvel::edge::web::conn_internal
