// The audit service's own small scheduler: named handlers run at fixed intervals on
// threads of their own. Its one user is the retention pass ("log-cleaner"), which
// re-registers itself with a new interval from inside its run.
//
//   Scheduler& s = InitScheduler();
//   s.Start();
//   auto st = s.Notify(Event{.name = "log-cleaner", .interval = 30min,
//                            .handler = [](const orvel::Context& ctx) { ... }});
//   s.Notify(Event{.name = "log-cleaner"});   // no handler: removes it
//   s.Stop();                                  // waits for running handlers
//
// An event first runs one interval after it was added. A due event whose previous
// run is still going is skipped (with a log line), and overdue runs are not made up.
// The loop wakes at the earliest due time, on a notification, or every 300 seconds.
//
// Thread-safety: every member may be called from any thread, handlers included.
// `Notify` never blocks once the scheduler is stopped (or before it starts).
//
// See also: the daemon's timer scheduler for components is internal/schedule.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::audit::scheduler {

using Handler = std::function<void(const orvel::Context&)>;

// What `Notify` receives: with a handler it adds the event, without one it removes
// every event of that name.
struct Event {
  std::string name;
  std::chrono::nanoseconds interval{0};  // more than one second
  Handler handler;
};

// A registered event as the loop sees it.
struct EventInfo {
  std::string name;
  std::chrono::nanoseconds interval{0};
  std::chrono::nanoseconds runAfter{0};  // time left until the next run
  bool isRunning = false;
};

inline constexpr size_t kNotifyQueueSize = 10;
inline constexpr std::chrono::seconds kMaxWait{300};

class Scheduler {
 public:
  explicit Scheduler(edgef::Logger log = edgef::Logger("audit-scheduler"));
  ~Scheduler();  // stops
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop on its own thread; a second call does nothing.
  void Start();
  // Cancels the handlers' context and returns once the loop and every running
  // handler have returned. Safe to call more than once.
  void Stop();

  // Adds or removes an event (see Event). Adding fails with "scheduler interval must
  // greater than 1" for an interval of one second or less and with "duplicate
  // scheduler name" when the name is taken.
  [[nodiscard]] Status Notify(Event event);

  // The registered events, in list order.
  std::vector<EventInfo> Events() const;

 private:
  struct Registered {
    std::string name;
    std::chrono::nanoseconds interval;
    Handler handler;
    std::chrono::nanoseconds runAfter;
    bool running = false;  // guarded by mu_; belongs to this registration only
  };
  struct Worker {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };

  void Loop();
  // Runs the due events; called with mu_ held.
  void RunDue(std::chrono::nanoseconds elapsed);
  // Joins workers whose handler has returned; called with mu_ held.
  void ReapWorkers();

  edgef::Logger log_;
  orvel::Context ctx_;
  orvel::Context::CancelFunc cancel_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable wake_;  // the loop: a notification or the stop
  std::condition_variable room_;  // notifiers waiting for room in the queue
  std::vector<std::shared_ptr<Registered>> events_;
  size_t pending_ = 0;  // notifications not yet taken by the loop
  bool started_ = false;
  bool stopping_ = false;
  std::list<Worker> workers_;
  std::thread loop_;
};

// The audit service's one scheduler, created on the first call.
Scheduler& InitScheduler();

}  // namespace orvel::edge::audit::scheduler
