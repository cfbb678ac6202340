/*
 * Computes the waits between retries and supplies the real clock, sleep and random source. Reset
 * sets the unvaried wait and the start time; each Next varies that wait, grows it for the
 * following call and checks the time limit.
 */
#include "orvel-vrk-agent/internal/helper/backoff/backoff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace orvel::agent::backoff {
namespace {

// The largest wait a double can carry back into Duration exactly enough: far beyond any
// schedule, and below the int64 limit so that the conversion is defined.
constexpr double kMaxNs = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);

double Clamp(double ns) {
  // NaN is tested first because it compares false with everything and would pass the range checks.
  if (std::isnan(ns) || ns < 0) return 0;
  return std::min(ns, kMaxNs);
}

Duration ToDuration(double ns) { return Duration(static_cast<int64_t>(Clamp(ns))); }

}  // namespace

const Timing& Timing::Real() {
  static const Timing kReal{
      .now = [] { return Clock::now(); },
      .sleep = [](const Context& ctx, Duration d) { return ctx.SleepFor(d); },
      .random =
          [] {
            thread_local std::mt19937_64 gen{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
          },
  };
  return kReal;
}

ExponentialBackOff::ExponentialBackOff(const Policy& policy, const Timing& timing)
    : policy_(policy), timing_(timing) {
  // Reset reads both members, so it runs after they are set. The timing is held by reference and
  // must outlive this object.
  Reset();
}

void ExponentialBackOff::Reset() {
  current_ns_ = Clamp(static_cast<double>(policy_.initial.count()));
  start_ = timing_.now();
}

std::optional<Duration> ExponentialBackOff::Next() {
  const Duration elapsed = timing_.now() - start_;
  const double factor = std::clamp(policy_.randomization, 0.0, 1.0);
  const double delta = factor * current_ns_;
  const double r = std::clamp(timing_.random(), 0.0, 1.0);
  // With a 5 s wait, randomization 0.5 and r = 0.75 this gives 5 - 2.5 + 0.75 * 5 = 6.25 s.
  const Duration wait = ToDuration(current_ns_ - delta + r * 2 * delta);

  const double cap = Clamp(static_cast<double>(policy_.max.count()));
  current_ns_ = Clamp(current_ns_ * policy_.multiplier);
  // The cap bounds the unvaried wait, so with a 30 s cap and randomization 0.5 a returned wait can
  // still approach 45 s.
  if (current_ns_ > cap) current_ns_ = cap;

  // A wait that ends exactly at the limit is still allowed.
  if (policy_.max_elapsed > Duration::zero() && elapsed + wait > policy_.max_elapsed) return std::nullopt;
  return wait;
}

}  // namespace orvel::agent::backoff
