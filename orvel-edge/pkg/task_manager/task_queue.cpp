/*
 * Runs tasks one at a time on a worker thread while a second thread forgets the expired ones.
 * AddTask enters a task in the map, then in the first-in first-out queue; Worker pops it, checks
 * that the map still holds it and hands it to Run, which calls the work and settles the end state,
 * the audit post and the log. The map, the queue, the current task and each task have separate
 * locks, and no code here takes the map's lock while holding a task's. Ownership is shared, so a
 * forgotten task stays valid for whoever still holds it.
 */
#include "orvel-edge/pkg/task_manager/task_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text_forms.h"
#include "orvel-edge/pkg/edgef/log.h"
#include "orvel-edge/pkg/edgef/profile.h"

namespace orvel::edge::task_manager {

namespace {

const edgef::Logger kLog("task-manager");

constexpr int64_t kDefaultMaxTaskCount = 100;

std::string EscapeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool IsActive(TaskState s) { return s == TaskState::kPending || s == TaskState::kRunning; }

struct AuditIds {
  std::string_view name;
  std::string_view completed;
  std::string_view failed;
};

constexpr AuditIds kEndAudits[] = {
    {"reset", "MA35", "MA37"},
    {"decommission", "MA36", "MA38"},
    {"backup-create", "MA01", "MA14"},
    {"backup-restore", "MA02", "MA15"},
    {"snapshot-create", "MA17", "MA18"},
    {"snapshot-restore", "MA19", "MA20"},
    {"failback-enable", "MA31", "MA33"},
    {"failback-disable", "MA32", "MA34"},
    {"online-upgrade", "MA40", "MA41"},
    {"offline-upgrade", "MA43", "MA44"},
    {"offline-refresh-upgrade", "MA45", "MA46"},
};

}  // namespace

// Takes no lock; Run calls it with the task's lock held. A completed "online-upgrade" holding
// packages a and b gives MA40 with the single argument "a,b"; when failed it gives MA41.
std::optional<EndAudit> EndOfTaskAudit(std::string_view name, TaskState state, const UserData& userdata) {
  if (state != TaskState::kCompleted && state != TaskState::kFailed) return std::nullopt;
  const auto it = std::find_if(std::begin(kEndAudits), std::end(kEndAudits),
                               [&](const AuditIds& a) { return a.name == name; });
  if (it == std::end(kEndAudits)) return std::nullopt;
  EndAudit out{std::string(state == TaskState::kCompleted ? it->completed : it->failed), {}};
  if (name == "online-upgrade") {
    const auto* packages = userdata.Get<std::vector<std::string>>();
    if (!packages) return std::nullopt;
    out.args.push_back(fmt::format("{}", fmt::join(*packages, ",")));
  } else if (name == "offline-upgrade" || name == "offline-refresh-upgrade") {
    if (!userdata.version()) return std::nullopt;
    out.args.push_back(*userdata.version());
  }
  return out;
}

// The sign is tested before the cast, since -1 as size_t would be a huge capacity. The threads
// start in the body, once the members they use are ready.
TaskQueue::TaskQueue(Options opts)
    : capacity_(static_cast<size_t>(opts.capacity > 0 ? opts.capacity : kDefaultMaxTaskCount)),
      cleaner_period_(opts.cleaner_period),
      post_(std::move(opts.post)) {
  worker_ = std::jthread([this](std::stop_token st) { Worker(st); });
  cleaner_ = std::jthread([this](std::stop_token st) { Cleaner(st); });
}

TaskQueue::~TaskQueue() {
  {
    std::lock_guard lock(queue_mu_);
    closing_ = true;
  }
  not_full_.notify_all();
  worker_.request_stop();
  cleaner_.request_stop();
  {
    // The worker checks for the stop under this lock before it runs a task, so either
    // it sees the stop or its task is cancelled here.
    std::lock_guard lock(current_mu_);
    if (task_current_) task_current_->cancel_();
  }
  // Assigning an empty jthread joins the old one, so this line waits until the running work has
  // returned.
  worker_ = {};
  cleaner_ = {};
}

Result<TaskPtr> TaskQueue::AddTask(TaskPtr task) {
  {
    // Registration comes before queueing because Worker skips a task that the map lacks. The map's
    // lock is released before the wait for room, so lookups and the cleaner go on meanwhile.
    std::lock_guard lock(map_mu_);
    if (!task_map_.emplace(task->ID(), task).second) {
      return Fail(Wrap(ErrTaskExists, "task with ID {} already exists", task->ID()));
    }
  }
  std::unique_lock lock(queue_mu_);
  not_full_.wait(lock, [&] { return closing_ || tasks_.size() < capacity_; });
  if (closing_) return Fail(Error::New("task queue is closed"));
  tasks_.push_back(task);
  not_empty_.notify_one();
  return task;
}

Result<TaskPtr> TaskQueue::GetTaskByID(const std::string& id) const {
  std::lock_guard lock(map_mu_);
  auto it = task_map_.find(id);
  if (it == task_map_.end()) return Fail(Wrap(ErrTaskNotFound, "task with ID {} not found", id));
  return it->second;
}

std::vector<TaskPtr> TaskQueue::GetAllTasks() const {
  std::vector<TaskPtr> out;
  {
    std::lock_guard lock(map_mu_);
    out.reserve(task_map_.size());
    for (const auto& [id, t] : task_map_) out.push_back(t);
  }
  // The map yields id order and the sort is stable, so tasks created at the same instant stay
  // ordered by id.
  std::stable_sort(out.begin(), out.end(),
                   [](const TaskPtr& a, const TaskPtr& b) { return a->CreateTimePoint() < b->CreateTimePoint(); });
  return out;
}

Status TaskQueue::DeleteTask(const std::string& id) {
  auto task = GetTaskByID(id);
  if (!task) return Fail(task.error());
  {
    std::lock_guard lock((*task)->lock_);
    if (IsActive((*task)->state_)) {
      return Fail(Wrap(ErrTaskStateConflict, "cannot delete task {} while it is running or pending", id));
    }
  }
  std::lock_guard lock(map_mu_);
  auto it = task_map_.find(id);
  // The cleaner may have removed the task since the lookup; comparing pointers also spares another
  // task registered under the same id.
  if (it != task_map_.end() && it->second == *task) task_map_.erase(it);
  return {};
}

Status TaskQueue::TerminateTask(const std::string& id) {
  auto task = GetTaskByID(id);
  if (!task) return Fail(task.error());
  // Run reads the flag under this same lock, which is how it tells a user's request from a
  // time-out. The state itself is left for Run to change.
  std::lock_guard lock((*task)->lock_);
  if (!IsActive((*task)->state_)) {
    return Fail(Wrap(ErrTaskStateConflict, "cannot terminate task {} while it is not running or pending", id));
  }
  (*task)->terminated_by_user_ = true;
  (*task)->cancel_();
  return {};
}

bool TaskQueue::IsTaskActive() const {
  for (const auto& t : GetAllTasks()) {
    if (IsActive(t->State())) return true;
  }
  return false;
}

bool TaskQueue::IsRegistered(const TaskPtr& task) const {
  std::lock_guard lock(map_mu_);
  auto it = task_map_.find(task->ID());
  return it != task_map_.end() && it->second == task;
}

void TaskQueue::Worker(std::stop_token st) {
  while (true) {
    TaskPtr task;
    {
      std::unique_lock lock(queue_mu_);
      // False means a stop with nothing queued. With tasks still queued the wait returns true even
      // after a stop, and the check under current_mu_ below ends the loop.
      if (!not_empty_.wait(lock, st, [&] { return !tasks_.empty(); })) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    not_full_.notify_one();
    // The cleaner forgot it while it waited: it expired, and is never run.
    if (!IsRegistered(task)) continue;
    {
      std::lock_guard lock(current_mu_);
      if (st.stop_requested()) return;
      task_current_ = task;
    }
    Run(task);
    {
      std::lock_guard lock(current_mu_);
      task_current_.reset();
    }
  }
}

void TaskQueue::Run(const TaskPtr& task) {
  {
    std::lock_guard lock(task->lock_);
    // The cleaner forgot it between the worker's look and now.
    if (task->discarded_) return;
    task->state_ = TaskState::kRunning;
    task->start_time_ = TaskTimeText(std::chrono::system_clock::now());
    task->expire_time_.clear();
  }

  // The context may have ended already (terminated while pending, or timed out while
  // waiting): the work is called all the same and is expected to return at once.
  TaskOutput out;
  // An exception leaving the worker's thread would end the process, so it becomes the task's
  // error.
  try {
    out = task->callback_(task->ctx_, task->userdata_);
  } catch (const std::exception& e) {
    kLog.Error("task {} ({}) work failed: {}", task->ID(), task->Name(), e.what());
    out.error = Error::New(e.what());
  } catch (...) {
    kLog.Error("task {} ({}) work failed", task->ID(), task->Name());
    out.error = Error::New("unknown exception");
  }

  // Held to the end of the method. The mutex is not recursive, so the code below reads the fields
  // directly; State() or Metadata() would lock it again.
  std::lock_guard lock(task->lock_);
  task->end_ = std::chrono::system_clock::now();
  task->end_time_ = TaskTimeText(task->end_);
  task->expire_time_ = TaskTimeText(
      task->end_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(task->retention_ttl_));
  // An ended context outweighs what the work returned: work that reports success after its 60
  // minutes ran out still ends failed, with the context's error in the metadata.
  if (task->ctx_.Done()) {
    task->state_ = task->terminated_by_user_ ? TaskState::kTerminated : TaskState::kFailed;
    task->metadata_["error"] = task->ctx_.Err().value_or(ErrContextCanceled).message();
  } else if (out.error) {
    task->state_ = TaskState::kFailed;
    task->metadata_["error"] = out.error->message();
  } else {
    task->state_ = TaskState::kCompleted;
  }

  // Posted under the task's lock: whoever sees the task ended sees its audit record.
  if (auto audit = EndOfTaskAudit(task->name_, task->state_, task->userdata_); audit && post_) {
    try {
      (void)post_(audit->id, audit->args);
    } catch (const std::exception& e) {
      kLog.Error("task {} ({}) audit post failed: {}", task->ID(), task->Name(), e.what());
    }
  }

  task->metadata_["log"] = out.log;
  kLog.Info("{} ({}) completed with state={}, log={}", task->id_, task->name_, TaskStateText(task->state_),
            EscapeNewlines(out.log));
}

void TaskQueue::Cleaner(std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lock(mu);
      // Nothing notifies cv and the predicate is always false, so only the period or a stop ends
      // this wait.
      cv.wait_for(lock, st, cleaner_period_, [] { return false; });
      if (st.stop_requested()) return;
    }
    CleanOnce();
  }
}

void TaskQueue::CleanOnce() {
  const auto now = std::chrono::system_clock::now();
  for (const auto& task : GetAllTasks()) {
    bool expired = false;
    std::function<void()> discard;
    {
      std::lock_guard lock(task->lock_);
      const auto pending_ttl = std::chrono::duration_cast<std::chrono::system_clock::duration>(task->pending_ttl_);
      const auto retention = std::chrono::duration_cast<std::chrono::system_clock::duration>(task->retention_ttl_);
      switch (task->state_) {
        case TaskState::kPending:
          // The comparison is strict: with a limit of 30 minutes a task created at 10:00:00 is
          // kept at 10:30:00 and goes at the first pass after that.
          expired = task->create_ + pending_ttl < now;
          // Decided under the task's lock, which the worker takes before it starts a
          // task: a task is either run or discarded, never both.
          if (expired) {
            task->discarded_ = true;
            discard = std::exchange(task->discard_, nullptr);
          }
          break;
        case TaskState::kRunning: break;
        default: expired = task->end_ + retention < now; break;
      }
    }
    if (!expired) continue;
    {
      std::lock_guard lock(map_mu_);
      auto it = task_map_.find(task->ID());
      if (it != task_map_.end() && it->second == task) task_map_.erase(it);
    }
    // Runs after the task left the map and outside both locks, so a slow discard does not hold up
    // lookups.
    if (discard) discard();
    kLog.Debug("Task {} expired and removed from task queue", task->ID());
  }
}

// A function-local static is initialised once even when threads race to the first call, and the
// profile's capacity is read only then.
TaskQueue& GetTaskQueue() {
  // Never destroyed: the worker may be inside a long task when the process ends.
  static TaskQueue* const queue = new TaskQueue(TaskQueue::Options{.capacity = edgef::defaultProfile().task.maxTaskCount});
  return *queue;
}

}  // namespace orvel::edge::task_manager
