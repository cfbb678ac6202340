#include "orvel-edge/pkg/logging/audit/scheduler/scheduler.h"

#include <algorithm>

namespace orvel::edge::audit::scheduler {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

Scheduler::Scheduler(edgef::Logger log) : log_(std::move(log)) {
  std::tie(ctx_, cancel_) = orvel::Context::WithCancel(orvel::Context());
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  loop_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cancel_();
  wake_.notify_all();
  room_.notify_all();
  if (loop_.joinable()) loop_.join();
  // The loop is gone, so no worker is added any more. Handlers may still call
  // Notify, which needs mu_: join them without holding it.
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

Status Scheduler::Notify(Event event) {
  if (!event.handler) {
    std::lock_guard lock(mu_);
    std::erase_if(events_, [&](const std::shared_ptr<Registered>& r) {
      if (r->name != event.name) return false;
      log_.Debug("remove scheduler {}", r->name);
      return true;
    });
    return {};
  }
  {
    std::lock_guard lock(mu_);
    if (event.interval <= std::chrono::seconds(1)) return Fail(Error::New("scheduler interval must greater than 1"));
    for (const auto& r : events_) {
      if (r->name == event.name) return Fail(Error::New("duplicate scheduler name"));
    }
    events_.push_back(std::make_shared<Registered>(
        Registered{event.name, event.interval, std::move(event.handler), event.interval, false}));
  }
  {
    // Wake the loop so that it takes the new due time into account. A notification
    // only matters to a running loop: before Start or after Stop nothing waits.
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return !started_ || stopping_ || pending_ < kNotifyQueueSize; });
    if (started_ && !stopping_) {
      ++pending_;
      wake_.notify_one();
    }
  }
  log_.Debug("added scheduler {}", event.name);
  return {};
}

std::vector<EventInfo> Scheduler::Events() const {
  std::lock_guard lock(mu_);
  std::vector<EventInfo> out;
  for (const auto& r : events_) out.push_back(EventInfo{r->name, r->interval, r->runAfter, r->running});
  return out;
}

void Scheduler::Loop() {
  log_.Info("ready");
  auto last = Clock::now();
  std::unique_lock lock(mu_);
  while (!stopping_) {
    nanoseconds wait = kMaxWait;
    for (const auto& r : events_) wait = std::min(wait, r->runAfter);
    wake_.wait_for(lock, std::max(wait, nanoseconds(0)), [&] { return stopping_ || pending_ > 0; });
    if (stopping_) break;
    if (pending_ > 0) {
      --pending_;
      room_.notify_one();
    }
    auto now = Clock::now();
    auto elapsed = now - last;
    last = now;
    RunDue(std::chrono::duration_cast<nanoseconds>(elapsed));
    ReapWorkers();
  }
}

void Scheduler::RunDue(nanoseconds elapsed) {
  for (const auto& r : events_) {
    r->runAfter -= elapsed;
    if (r->runAfter >= nanoseconds(1)) continue;
    if (r->running) {
      log_.Info("scheduler {} is not started because it's still running", r->name);
    } else {
      r->running = true;
      auto& w = workers_.emplace_back();
      Worker* self = &w;  // list nodes do not move
      w.thread = std::thread([this, r, self, ctx = ctx_] {
        log_.Info("scheduler {} is starting", r->name);
        try {
          r->handler(ctx);
        } catch (const std::exception& e) {
          log_.Error("scheduler {} failed: {}", r->name, e.what());
        } catch (...) {
          log_.Error("scheduler {} failed", r->name);
        }
        log_.Info("scheduler {} completed", r->name);
        std::lock_guard lock(mu_);
        r->running = false;
        self->done = true;
      });
    }
    // Missed runs are not made up: the next one is the first due time still ahead.
    if (r->runAfter <= nanoseconds(0)) {
      auto behind = -r->runAfter.count();
      r->runAfter += r->interval * (behind / r->interval.count() + 1);
    }
  }
}

void Scheduler::ReapWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      // Past its last use of mu_: the join returns at once.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

Scheduler& InitScheduler() {
  static Scheduler* const kScheduler = new Scheduler();
  return *kScheduler;
}

}  // namespace orvel::edge::audit::scheduler
