// The timer scheduler: runs handlers at due times on behalf of other components. A
// component starts a named scheduler, adds periodic events to it and removes them again;
// one loop thread per scheduler keeps the queued events in a min-heap on their due time
// and starts each handler, when due, on a thread of its own. The period of an event is
// measured from the end of a run; a handler that returns an error ends its event.
//
//   auto sch = schedule::Start("sessionScheduler");
//   auto ev = sch->AddEventPeriodily(31min, 30min,
//                                    [](const std::any& data) -> Status { ... }, session_id);
//   sch->RemoveEvent(ev);        // a queued event does not run; a running one is not stopped
//   schedule::Stop(sch);         // ends the loop and joins the runs still going
//
// `kFirstDelayOnePeriod` as the first delay means one period.
//
// Requests (add, remove, the re-arming of a run) reach the loop through a request
// channel with room for 10; a caller waits while it is full. After Stop the channel is
// closed: a request returns at once and is dropped.
//
// Thread safety: every operation may be called from any thread. Handlers of different
// events, and successive runs of one event whose period is shorter than its run, may run
// at the same time; handlers guard their own state. A handler must not call Stop on its
// own scheduler (Stop joins the handler's thread).
//
// See also: the audit service's own interval loop is pkg/logging/audit/scheduler.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace orvel::edge::schedule {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The handler of an event: takes the event's data and returns an error, which ends a
// periodic event.
using SchEventHandler = std::function<Status(const std::any& data)>;

// The first delay that means "one period".
inline constexpr Duration kFirstDelayOnePeriod = std::chrono::nanoseconds(-1);

// Room in the request channel of a scheduler.
inline constexpr size_t kEventChanSize = 10;

enum class Action : uint8_t { kNone = 0, kAdd = 1, kRemove = 2 };

struct PeriodContext;

// One scheduled run. Its position, action and due time belong to the scheduler's lock.
struct SchEvent {
  int64_t index = -1;  // position in the heap; -1 while not queued
  uint64_t id = 0;
  Action action = Action::kNone;
  Clock::time_point timeout{};
  // The periodic runner and its state; the event is reused for every run.
  std::shared_ptr<PeriodContext> data;
};

// The opaque handle of an added event.
using EventHandle = std::shared_ptr<SchEvent>;

// The state of one periodic event.
struct PeriodContext {
  Duration timeout{};  // the period
  SchEventHandler handler;
  std::any data;
  int64_t count = 0;  // runs so far; touched only by the runs of this event
  std::weak_ptr<SchEvent> event;
};

// A binary min-heap of events on their due time; each element keeps its index current.
class PriorityQueue {
 public:
  size_t size() const { return heap_.size(); }
  bool empty() const { return heap_.empty(); }
  const EventHandle& top() const { return heap_.front(); }
  void Push(EventHandle ev);
  EventHandle Pop();                // the earliest; precondition: not empty
  void Remove(const EventHandle& ev);  // precondition: ev->index is its position

 private:
  void Swap(size_t a, size_t b);
  void Up(size_t i);
  void Down(size_t i);
  std::vector<EventHandle> heap_;
};

class SchContext {
 public:
  struct Options {
    // How long an idle loop sleeps before it looks at its (empty) queue again.
    Duration idle_wait = std::chrono::hours(24);
  };

  SchContext(std::string name, Options opts);
  ~SchContext();  // stops the loop and joins the runs
  SchContext(const SchContext&) = delete;
  SchContext& operator=(const SchContext&) = delete;

  const std::string& name() const { return name_; }

  // Adds a periodic event: first run `first_delay` from now (kFirstDelayOnePeriod: one
  // period), then `period` after the end of each successful run. Returns its handle
  // (also after Stop, when the request was dropped and the event never runs).
  EventHandle AddEventPeriodily(Duration first_delay, Duration period, SchEventHandler handler, std::any data);

  // Withdraws a queued event; an empty handle is ignored. A run already started goes
  // on, and queues the event again when it succeeds.
  void RemoveEvent(const EventHandle& ev);

  // Ends the loop and waits for it, then for the runs still going. Later calls do
  // nothing.
  void Stop();

  // Number of events in the queue now (for tests and diagnostics).
  size_t QueuedCount() const;

 private:
  void EventLoop();
  // Puts `ev` on the request channel, waiting while it is full; dropped after Stop.
  void Send(const EventHandle& ev, std::unique_lock<std::mutex>& lock);
  void Launch(EventHandle ev);
  void PeriodHandler(const EventHandle& ev);
  void ReapRuns();  // mu_ not held

  const std::string name_;
  const Options opts_;
  std::mutex stop_mu_;  // one Stop at a time

  mutable std::mutex mu_;  // guards everything below and the events' index, action, timeout
  std::condition_variable loop_cv_;   // the loop: a request, the stop
  std::condition_variable space_cv_;  // senders: room in the channel, the stop
  bool stopped_ = false;
  std::deque<EventHandle> event_chan_;
  uint64_t id_count_ = 0;
  PriorityQueue event_queue_;

  std::mutex runs_mu_;  // guards runs_
  struct Run {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Run> runs_;

  std::jthread loop_;
};

// Makes a scheduler named `name`, starts its loop and returns it.
std::shared_ptr<SchContext> Start(std::string name, SchContext::Options opts = {});
// Stops `sch` (see SchContext::Stop); a null scheduler is ignored.
void Stop(const std::shared_ptr<SchContext>& sch);

}  // namespace orvel::edge::schedule
