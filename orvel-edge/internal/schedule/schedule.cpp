/*
 * Runs periodic handlers from one loop thread that sleeps until the earliest due time or the next
 * request. Callers and finished runs hand events over through the bounded channel event_chan_, and
 * the loop alone moves them into and out of the heap. A due event is popped and launched on its
 * own thread; when its handler succeeds, the run sets a new due time and sends the same event
 * back. mu_ guards the channel, the heap and the events' scheduling fields, while runs_mu_ guards
 * the list of run threads.
 */
#include "orvel-edge/internal/schedule/schedule.h"

#include <exception>
#include <utility>

#include "orvel-edge/pkg/edgef/log.h"

namespace orvel::edge::schedule {

namespace {
const edgef::Logger kLog("schedule");
}  // namespace

// --- PriorityQueue ---

void PriorityQueue::Swap(size_t a, size_t b) {
  std::swap(heap_[a], heap_[b]);
  heap_[a]->index = static_cast<int64_t>(a);
  heap_[b]->index = static_cast<int64_t>(b);
}

void PriorityQueue::Up(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!(heap_[i]->timeout < heap_[parent]->timeout)) break;
    Swap(i, parent);
    i = parent;
  }
}

// The earlier child is the one raised, so it is not later than its new sibling. The children of
// slot 1 are slots 3 and 4.
void PriorityQueue::Down(size_t i) {
  const size_t n = heap_.size();
  while (true) {
    size_t least = i;
    size_t l = 2 * i + 1, r = 2 * i + 2;
    if (l < n && heap_[l]->timeout < heap_[least]->timeout) least = l;
    if (r < n && heap_[r]->timeout < heap_[least]->timeout) least = r;
    if (least == i) return;
    Swap(i, least);
    i = least;
  }
}

void PriorityQueue::Push(EventHandle ev) {
  ev->index = static_cast<int64_t>(heap_.size());
  heap_.push_back(std::move(ev));
  Up(heap_.size() - 1);
}

EventHandle PriorityQueue::Pop() {
  EventHandle out = heap_.front();
  Swap(0, heap_.size() - 1);
  heap_.pop_back();
  if (!heap_.empty()) Down(0);
  // Written last, because Swap has just given the event the final slot as its index.
  out->index = -1;
  return out;
}

void PriorityQueue::Remove(const EventHandle& ev) {
  const size_t i = static_cast<size_t>(ev->index);
  const size_t last = heap_.size() - 1;
  if (i != last) {
    Swap(i, last);
    heap_.pop_back();
    // The element moved into the gap may come from another branch, so it can belong lower or
    // higher; at most one of the two calls moves it.
    Down(i);
    Up(i);
  } else {
    heap_.pop_back();
  }
  ev->index = -1;
}

// --- SchContext ---

SchContext::SchContext(std::string name, Options opts) : name_(std::move(name)), opts_(opts) {
  loop_ = std::jthread([this] { EventLoop(); });
}

SchContext::~SchContext() { Stop(); }

void SchContext::EventLoop() {
  kLog.Info("Schedule start: {}", name_);
  std::unique_lock lock(mu_);
  while (true) {
    const Clock::time_point wake =
        event_queue_.empty() ? Clock::now() + opts_.idle_wait : event_queue_.top()->timeout;
    // Only this thread changes the heap, so the wake time stays right during the wait.
    loop_cv_.wait_until(lock, wake, [this] { return stopped_ || !event_chan_.empty(); });
    if (stopped_) break;

    // Requests go before due events, one per round, so a removal already waiting is applied before
    // its event could be launched.
    if (!event_chan_.empty()) {
      EventHandle ev = std::move(event_chan_.front());
      event_chan_.pop_front();
      space_cv_.notify_one();
      if (ev->action == Action::kAdd) {
        // Queued already only if someone re-sent it; refresh its place for the new time.
        if (ev->index != -1) event_queue_.Remove(ev);
        event_queue_.Push(ev);
      } else if (ev->action == Action::kRemove && ev->index != -1) {
        event_queue_.Remove(ev);
      }
      // The action belongs to the event, not to the request. If an add and a remove both wait
      // here, the later action has replaced the earlier one: the first entry carries it out and
      // the second finds kNone.
      ev->action = Action::kNone;
      continue;
    }

    std::vector<EventHandle> due;
    const Clock::time_point now = Clock::now();
    while (!event_queue_.empty() && !(now < event_queue_.top()->timeout)) due.push_back(event_queue_.Pop());
    if (due.empty()) continue;
    // Creating and joining threads happens without mu_, so senders are not held up.
    lock.unlock();
    for (auto& ev : due) Launch(std::move(ev));
    lock.lock();
  }
  lock.unlock();
  kLog.Info("Schedule stop: {}", name_);
}

void SchContext::Send(const EventHandle& ev, std::unique_lock<std::mutex>& lock) {
  // The wait releases mu_ while it blocks, which lets the loop drain the channel.
  space_cv_.wait(lock, [this] { return stopped_ || event_chan_.size() < kEventChanSize; });
  if (stopped_) return;  // no loop any more: the request is dropped
  event_chan_.push_back(ev);
  loop_cv_.notify_one();
}

void SchContext::ReapRuns() {
  std::lock_guard lock(runs_mu_);
  for (auto it = runs_.begin(); it != runs_.end();) {
    // A finished jthread stays joinable until it is joined, so a separate flag tells which runs
    // have ended.
    if (it->done->load()) {
      it = runs_.erase(it);  // joins a thread that has finished its work
    } else {
      ++it;
    }
  }
}

void SchContext::Launch(EventHandle ev) {
  // Must come before the lock below, since ReapRuns takes the same non-recursive mutex.
  ReapRuns();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(runs_mu_);
  runs_.push_back(Run{done, std::jthread([this, ev = std::move(ev), done] {
                        PeriodHandler(ev);
                        done->store(true);
                      })});
}

void SchContext::PeriodHandler(const EventHandle& ev) {
  std::shared_ptr<PeriodContext> pc = ev->data;
  if (!pc) return;  // "PeriodContext is nil": nowhere to report it, as with any run error
  pc->count++;
  Status st;
  // An exception leaving a thread function would terminate the process, so it becomes a failed
  // status instead.
  try {
    st = pc->handler(pc->data);
  } catch (const std::exception& e) {
    kLog.Error("schedule {}: event {} handler failed: {}", name_, ev->id, e.what());
    st = Fail(Error::New(e.what()));
  } catch (...) {
    kLog.Error("schedule {}: event {} handler failed", name_, ev->id);
    st = Fail(Error::New("unknown exception"));
  }
  if (!st) return;  // a failing handler ends its periodic event

  std::unique_lock lock(mu_);
  ev->timeout = Clock::now() + pc->timeout;
  ev->action = Action::kAdd;
  Send(ev, lock);
}

EventHandle SchContext::AddEventPeriodily(Duration first_delay, Duration period, SchEventHandler handler,
                                          std::any data) {
  std::unique_lock lock(mu_);
  auto ev = std::make_shared<SchEvent>();
  ev->id = ++id_count_;
  auto pc = std::make_shared<PeriodContext>();
  pc->timeout = period;
  pc->handler = std::move(handler);
  pc->data = std::move(data);
  // A weak pointer, since the event owns its context and a strong one would keep both alive for
  // ever.
  pc->event = ev;
  ev->index = -1;
  ev->action = Action::kAdd;
  ev->timeout = Clock::now() + (first_delay == kFirstDelayOnePeriod ? period : first_delay);
  ev->data = std::move(pc);
  Send(ev, lock);
  return ev;
}

void SchContext::RemoveEvent(const EventHandle& ev) {
  if (!ev) return;
  std::unique_lock lock(mu_);
  ev->action = Action::kRemove;
  Send(ev, lock);
}

void SchContext::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    event_chan_.clear();
  }
  loop_cv_.notify_all();
  space_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  // The loop, which alone adds runs, has been joined, so the list taken here is complete. Joining
  // outside runs_mu_ keeps that lock short.
  std::list<Run> runs;
  {
    std::lock_guard lock(runs_mu_);
    runs.swap(runs_);
  }
  runs.clear();  // joins the runs still going
}

size_t SchContext::QueuedCount() const {
  std::lock_guard lock(mu_);
  return event_queue_.size();
}

std::shared_ptr<SchContext> Start(std::string name, SchContext::Options opts) {
  return std::make_shared<SchContext>(std::move(name), opts);
}

void Stop(const std::shared_ptr<SchContext>& sch) {
  if (sch) sch->Stop();
}

}  // namespace orvel::edge::schedule
