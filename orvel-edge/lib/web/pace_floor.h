// The floor under a client's pace that the server keeps while it waits for the client:
// for a request body as it is sent, and for an answer that ends as it is taken (Pace,
// request.h). Internal to the web library: a connection (conn.cpp) holds one per body
// and one per answer, and counts on it what it sends or receives and how long it waits.
//
//   PaceFloor pace(Pace{.bytes_per_second = 16 * 1024, .grace = 60s});
//   ... wait for the client at most pace.Allowance() ...
//   pace.Waited(waited);
//   pace.Took(bytes);
//   if (pace.Behind()) ...cut...
//
// A value belongs to the thread that serves its exchange (or is guarded by its owner).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "orvel-edge/lib/web/request.h"

namespace orvel::edge::web::conn_internal {

// A floor under the pace at which a client takes an answer (Pace), as it is kept, or
// sends a body, over a recent window: the client may be at most the grace behind that
// pace at any moment, and bytes sent ahead of it count for no more than the grace
// either. It holds a credit of time, full (the grace) at the start: every wait for the
// client spends it, every byte the client takes or sends buys back the time it is due in
// at the floor's pace, up to the grace, and a client whose credit is spent has fallen
// behind. So bytes sent early buy no more than the grace of stalling later, however many
// they were, while a link that keeps the pace on average, pausing for less than the
// grace and then making up for the pause, never falls behind. Only the time the server
// waits for the client counts, so a producer that takes its time is no fault of the
// client's.
class PaceFloor {
 public:
  using Clock = std::chrono::steady_clock;

  PaceFloor() = default;
  // A grace beyond a year is a year: the credit's sums stay far within the clock's range.
  explicit PaceFloor(const Pace& pace)
      : rate_(pace.bytes_per_second),
        grace_(std::clamp<Clock::duration>(pace.grace, Clock::duration::zero(), kMaxGrace)),
        credit_(grace_) {}

  bool active() const { return rate_ > 0; }
  // Counts `n` more bytes taken (or sent) by the client: they buy back the time they are
  // due in, up to the grace.
  void Took(uint64_t n) {
    if (rate_ == 0) return;
    // Bounded by the grace, so that neither the product nor the sum can overflow.
    const auto due = static_cast<int64_t>(std::min<unsigned __int128>(
        static_cast<unsigned __int128>(n) * Clock::period::den / Clock::period::num / rate_,
        static_cast<unsigned __int128>(grace_.count())));
    credit_ = std::min(grace_, credit_ + Clock::duration(due));
  }
  // Counts a wait for the client.
  void Waited(Clock::duration d) { credit_ = std::max(credit_ - std::max(d, Clock::duration::zero()), -kMaxGrace); }
  // How much longer the server may wait for the client before it falls behind.
  Clock::duration Allowance() const { return rate_ == 0 ? Clock::duration::max() : credit_; }
  bool Behind() const { return Allowance() <= Clock::duration::zero(); }

 private:
  static constexpr Clock::duration kMaxGrace = std::chrono::hours(24 * 365);

  uint64_t rate_ = 0;
  Clock::duration grace_{0};
  Clock::duration credit_{0};
};

}  // namespace orvel::edge::web::conn_internal
