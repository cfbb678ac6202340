// Timing: where the network collectors read the time and arm their one-shot timers, so
// that back-offs of minutes and hours run in tests at once (FakeTiming, fake_timing.h).
// The real one, TimerQueue, reads the steady clock and runs every due callback, in
// deadline order, on one dispatcher thread of its own.
//
//   TimerQueue timers;
//   Timing::TimerId id = timers.AfterFunc(5s, [&] { Reload(); });   // runs on the queue's thread
//   timers.StopTimer(id);    // true: cancelled before it began
//   timers.Shutdown();       // cancels what is pending and joins the thread
//
// Thread safety: every member may be called from any thread, callbacks included (a
// callback may arm or stop timers of its own queue). A callback must not call Shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace orvel::agent::network {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Timing {
 public:
  // 0 is never the id of a timer: it stands for "no timer".
  using TimerId = uint64_t;

  virtual ~Timing() = default;
  virtual TimePoint Now() const = 0;
  // Runs `fn` once, `d` from now (at once for d <= 0), never on the caller's thread.
  virtual TimerId AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Cancels a timer whose callback has not begun; true when it was still pending.
  virtual bool StopTimer(TimerId id) = 0;
};

// A steady reading `t` as the local wall-clock time it stands for, given the reading
// `now` of the same clock ("2026-12-14T08:00:00+01:00"), for log lines.
std::string WallText(TimePoint t, TimePoint now);

class TimerQueue final : public Timing {
 public:
  TimerQueue() = default;
  ~TimerQueue() override { Shutdown(); }
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  TimerId AfterFunc(Duration d, std::function<void()> fn) override;
  bool StopTimer(TimerId id) override;

  // Drops every pending timer and waits for a running callback to return; timers armed
  // later never run. Called again, it does nothing.
  void Shutdown();

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  // Pending timers by (deadline, id): equal deadlines run in the order armed.
  std::map<std::pair<TimePoint, TimerId>, std::function<void()>> pending_;
  TimerId next_id_ = 1;
  uint64_t changes_ = 0;  // timers armed so far: wakes a wait for a later deadline
  bool shut_down_ = false;
  std::jthread thread_;  // started by the first AfterFunc
};

}  // namespace orvel::agent::network
