/*
 * Runs one-shot callbacks in deadline order on a single thread and turns steady-clock times into
 * local wall-clock text. Arming a timer adds it to an ordered map and wakes the thread, which
 * sleeps until the first deadline. One mutex guards the map, and callbacks run with it released.
 */
#include "orvel-vrk-agent/internal/metrics/network/timing.h"

#include "common/text_forms.h"

namespace orvel::agent::network {

std::string WallText(TimePoint t, TimePoint now) {
  // A time still ahead gives a negative age, so five minutes from now comes out as a later wall
  // time.
  const auto wall =
      std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - t);
  return TimeRFC3339Local(std::chrono::floor<std::chrono::seconds>(wall));
}

Timing::TimerId TimerQueue::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const TimerId id = next_id_++;
  if (shut_down_) return id;
  pending_.emplace(std::pair{Now() + d, id}, std::move(fn));
  ++changes_;
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  cv_.notify_all();
  return id;
}

bool TimerQueue::StopTimer(TimerId id) {
  std::lock_guard lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->first.second == id) {
      pending_.erase(it);
      return true;
    }
  }
  return false;
}

void TimerQueue::Shutdown() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    pending_.clear();
    thread = std::move(thread_);
  }
  // Joined without mu_, which Run must take again before it can end.
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

void TimerQueue::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (pending_.empty()) {
      cv_.wait(lock, stop, [&] { return !pending_.empty(); });
      continue;
    }
    const TimePoint due = pending_.begin()->first.first;
    if (Now() < due) {
      // Until the deadline, an earlier timer armed meanwhile, or the stop: look again.
      const uint64_t seen = changes_;
      cv_.wait_until(lock, stop, due, [&] { return changes_ != seen; });
      continue;
    }
    std::function<void()> fn = std::move(pending_.begin()->second);
    // Removed before it runs, so StopTimer returns false once a callback has begun.
    pending_.erase(pending_.begin());
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace orvel::agent::network
