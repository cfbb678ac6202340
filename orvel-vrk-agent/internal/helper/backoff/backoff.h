// Retries with exponential back-off: a first wait, each next wait `multiplier` times the
// one before up to a cap, each wait varied at random by up to `randomization` of itself
// either way, and an optional limit: no further attempt once the next wait would end
// more than `max_elapsed` after the first attempt began (the last error is returned).
// An attempt that fails permanently ends the retrying at once.
//
//   backoff::Policy policy{.initial = 5s, .max = 30s, .max_elapsed = 3min};
//   Result<std::string> token = backoff::Retry<std::string>(ctx, policy,
//       [&]() -> backoff::Attempt<std::string> {
//         if (refused) return backoff::Permanent(ErrLoginFailed);   // no retry
//         if (!answer) return Fail(answer.error());                 // retried
//         return text;
//       },
//       [&](const Error& e, std::chrono::nanoseconds wait) { log.Debug("retrying in {}", DurationText(wait)); });
//
// The clock, the sleep and the random source come from `Timing`, so tests run a schedule
// of minutes without waiting. The wait arithmetic is done in floating point and clamped
// before it becomes an integer, so no policy can overflow it. A Policy and a Timing may
// be shared by any number of threads; an ExponentialBackOff belongs to one.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/context.h"
#include "common/error.h"

namespace orvel::agent::backoff {

using Duration = std::chrono::nanoseconds;

struct Policy {
  Duration initial{};
  Duration max{};
  // Zero: no limit, retry until success, a permanent failure or the context's end.
  Duration max_elapsed{};
  double multiplier = 1.5;
  double randomization = 0.5;
};

struct Timing {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  // Waits `d`; false when `ctx` ended first.
  std::function<bool(const Context& ctx, Duration d)> sleep;
  // Uniform in [0, 1).
  std::function<double()> random;

  // The steady clock, Context::SleepFor and a per-thread generator seeded by the system.
  static const Timing& Real();
};

// The schedule of waits of one run of retries.
class ExponentialBackOff {
 public:
  ExponentialBackOff(const Policy& policy, const Timing& timing);

  // Starts over: the first wait again, the elapsed time from now.
  void Reset();
  // The wait before the next attempt, or nullopt when the limit ends the retrying.
  [[nodiscard]] std::optional<Duration> Next();

 private:
  Policy policy_;
  const Timing& timing_;
  double current_ns_ = 0;  // the unvaried current wait
  Timing::Clock::time_point start_;
};

// An attempt's failure: retried unless permanent. An attempt returns Fail(error) for a
// failure to retry, Permanent(error) for one that ends the retrying.
struct Failure {
  Failure(Error e, bool is_permanent = false) : error(std::move(e)), permanent(is_permanent) {}  // NOLINT: implicit
  Error error;
  bool permanent;
};
inline std::unexpected<Failure> Permanent(Error e) { return std::unexpected<Failure>(Failure(std::move(e), true)); }

template <class T>
using Attempt = std::expected<T, Failure>;

// Called before each wait with the failed attempt's error and the wait.
using Notify = std::function<void(const Error& err, Duration wait)>;

// Runs `op` until it succeeds (its value), fails permanently (that error), the policy's
// limit ends the retrying (the last attempt's error) or `ctx` ends during a wait (the
// context's error).
template <class T, class Op>
[[nodiscard]] Result<T> Retry(const Context& ctx, const Policy& policy, Op&& op, const Notify& notify,
                              const Timing& timing = Timing::Real()) {
  ExponentialBackOff schedule(policy, timing);
  for (;;) {
    Attempt<T> r = op();
    if (r) {
      if constexpr (std::is_void_v<T>) {
        return {};
      } else {
        return std::move(*r);
      }
    }
    if (r.error().permanent) return Fail(std::move(r.error().error));
    std::optional<Duration> wait = schedule.Next();
    if (!wait) return Fail(std::move(r.error().error));
    if (notify) notify(r.error().error, *wait);
    if (!timing.sleep(ctx, *wait)) return Fail(ctx.Err().value_or(r.error().error));
  }
}

}  // namespace orvel::agent::backoff
