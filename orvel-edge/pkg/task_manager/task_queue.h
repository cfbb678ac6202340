// TaskQueue: the process-wide single-worker queue of long operations. Tasks run one
// after another in the order they were added; a full queue makes AddTask wait; a
// pending task that outlives its pending time-to-live is dropped unrun by the cleaner;
// an ended task is kept for its retention time, then forgotten. When a task of a known
// kind ends "completed" or "failed" the worker posts its audit record as "System".
//
//   auto& q = task_manager::GetTaskQueue();          // made on first use
//   auto task = task_manager::NewTask("reset", user, "", 0, DoReset);
//   if (!task) ...;
//   if (auto added = q.AddTask(*task); !added) ...;  // "task with ID %s already exists"
//   if (q.IsTaskActive()) ...;                       // something pending or running
//
// Tasks live in memory only: a restart forgets them.
//
// Thread safety: all operations may be called from any thread. The queue's own state
// has its own locks; a task's fields are read and written under the task's lock, which
// the worker also holds while it posts the end-of-task audit record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "orvel-edge/pkg/task_manager/task.h"

namespace orvel::edge::task_manager {

// Known causes of the queue's refusals; the returned errors carry the texts below and
// keep these attached, so callers test them with Is().
inline const Error ErrTaskNotFound = Error::New("task not found");
inline const Error ErrTaskExists = Error::New("task already exists");
// Delete of a pending or running task; terminate of an ended one.
inline const Error ErrTaskStateConflict = Error::New("task state does not allow this");

// Posts one audit record in the name of "System", without client address or detail,
// and returns the post's outcome (the queue ignores it).
using AuditPostFunc = std::function<Status(const std::string& audit_id, const std::vector<std::string>& args)>;

// The audit client's post as "System" (pkg/logging/audit/client).
AuditPostFunc SystemAuditPost();

// The audit id and message arguments of the end of a task: for the known task names a
// "completed" or "failed" task has one; "terminated", other names, and an upgrade task
// without the user data its record needs have none.
struct EndAudit {
  std::string id;
  std::vector<std::string> args;
};
std::optional<EndAudit> EndOfTaskAudit(std::string_view name, TaskState state, const UserData& userdata);

class TaskQueue {
 public:
  struct Options {
    // Room for waiting tasks ("maxTaskCount"); 0 or less: 100.
    int64_t capacity = 0;
    // How often the cleaner looks for expired tasks; its first run is one period after
    // the queue was made.
    std::chrono::nanoseconds cleaner_period = std::chrono::seconds(300);
    // Where end-of-task audit records go.
    AuditPostFunc post = SystemAuditPost();
  };

  // Makes the queue and starts its worker and cleaner threads.
  explicit TaskQueue(Options opts);
  // Stops the threads: the running task's context is cancelled and its work awaited;
  // pending tasks are not run. Destroy a queue only when no call into it is in
  // progress (the process-wide queue is never destroyed).
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Registers the task and queues it; waits while the queue is full (the task is
  // registered, and listed as pending, meanwhile). "task with ID %s already exists"
  // when its id is registered.
  [[nodiscard]] Result<TaskPtr> AddTask(TaskPtr task);
  // "task with ID %s not found".
  [[nodiscard]] Result<TaskPtr> GetTaskByID(const std::string& id) const;
  // Every registered task, oldest creation first; empty when none.
  std::vector<TaskPtr> GetAllTasks() const;
  // Forgets an ended task. "task with ID %s not found", "cannot delete task %s while it
  // is running or pending".
  [[nodiscard]] Status DeleteTask(const std::string& id);
  // Ends a pending or running task: its context is cancelled; it ends "terminated" when
  // its work returns (running) or when the worker reaches it (pending). "task with ID
  // %s not found", "cannot terminate task %s while it is not running or pending".
  [[nodiscard]] Status TerminateTask(const std::string& id);
  // True while any registered task is pending or running.
  bool IsTaskActive() const;

  // The capacity in effect.
  size_t capacity() const { return capacity_; }

 private:
  void Worker(std::stop_token st);
  void Cleaner(std::stop_token st);
  void Run(const TaskPtr& task);
  void CleanOnce();
  bool IsRegistered(const TaskPtr& task) const;

  const size_t capacity_;
  const std::chrono::nanoseconds cleaner_period_;
  const AuditPostFunc post_;

  // `tasks`: the fixed-capacity first-in first-out queue.
  std::mutex queue_mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<TaskPtr> tasks_;
  bool closing_ = false;

  // `taskMap`: every task the queue knows.
  mutable std::mutex map_mu_;
  std::map<std::string, TaskPtr> task_map_;

  // `taskCurrent`.
  mutable std::mutex current_mu_;
  TaskPtr task_current_;

  std::jthread worker_;
  std::jthread cleaner_;
};

// The process-wide queue: the first call makes it with the profile's "maxTaskCount" and
// starts its worker and cleaner; every call returns the same queue. It lives until the
// process ends.
TaskQueue& GetTaskQueue();

}  // namespace orvel::edge::task_manager
