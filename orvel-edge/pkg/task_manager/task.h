// Task: one long operation of the daemon (backup, restore, reset, upgrade, ...) run by
// the single worker of the TaskQueue (task_queue.h) instead of inside the request that
// asked for it. A request handler makes a pending task with NewTask, giving the work as
// a callback, adds it to the queue and answers with the task's JSON record at once.
//
//   auto task = task_manager::NewTask("backup-create", server::GetUserName(c.req), "", 0,
//       [](const Context& ctx, const task_manager::UserData& ud) -> task_manager::TaskOutput {
//         const auto* req = ud.Get<BackupRequest>();
//         if (!req) return {"", Error::New("userdata is nil")};
//         auto r = cmdutils::ExecWithContext(ctx, {"ov-system-mgmt", "backup", "create"});
//         return {r.output, r.error};
//       },
//       BackupRequest{...});
//   if (!task) throw server::HttpError(500, task.error().message());
//   auto added = task_manager::GetTaskQueue().AddTask(*task);
//
// The callback must end its work promptly when its context ends (a terminated task, or
// its time-out counted from creation): run programs with cmdutils::ExecWithContext.
//
// Thread safety: a Task is shared between the worker, the cleaner and request threads;
// every read and write of its state, times, metadata and terminate flag happens under
// its own lock, so ToJson always gives one consistent view.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"

namespace orvel::edge::task_manager {

enum class TaskState { kPending, kRunning, kCompleted, kFailed, kTerminated };

// "pending", "running", "completed", "failed", "terminated".
std::string_view TaskStateText(TaskState s);

// The limits in effect for one task, in minutes, as its JSON record shows them.
struct TaskConfig {
  int64_t PendingTTLMinutes = 0;
  int64_t RetentionTTLMinutes = 0;
  int64_t TimeoutMinutes = 0;
};

// What the limits of a new task are made of: the profile's "task" section, read when a
// task is made, and the length of one of its minutes (tests shorten it so that
// time-outs and TTLs pass in milliseconds; the daemon uses real minutes).
struct TaskLimits {
  int64_t pending_ttl_minutes = 0;    // 0: 30
  int64_t retention_ttl_minutes = 0;  // 0: 2880
  int64_t timeout_minutes = 0;        // 0: 60
  std::chrono::nanoseconds minute = std::chrono::minutes(1);

  // The profile's "task" section with real minutes.
  static TaskLimits FromProfile();
  // The time-out of a task made with these limits and none of its own: also the bound of
  // a tool's run that a task of its kind would otherwise make (a backup upload's delete).
  std::chrono::nanoseconds Timeout() const;
};

// The user data handed to a task's work. It holds any copyable value; the work reads it
// back with Get<T>(). The end-of-task audit of the upgrade tasks reads two shapes from
// it: a list of package names (std::vector<std::string>, "online-upgrade"), and a
// request record with a text member `version` ("offline-upgrade",
// "offline-refresh-upgrade"), recognised by that member whatever the record's type.
class UserData {
 public:
  UserData() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, UserData>>>
  UserData(T value) : value_(std::move(value)) {  // NOLINT: implicit on purpose
    using V = std::decay_t<T>;
    if constexpr (requires(const V& v) { std::string(v.version); }) {
      version_ = std::string(std::any_cast<const V&>(value_).version);
    }
  }

  bool has_value() const { return value_.has_value(); }
  // The value when it is a T, else nullptr.
  template <class T>
  const T* Get() const {
    return std::any_cast<T>(&value_);
  }
  // The `version` member of a request record held here.
  const std::optional<std::string>& version() const { return version_; }

 private:
  std::any value_;
  std::optional<std::string> version_;
};

// What a task's work returns: its log text and, when it failed, the error.
struct TaskOutput {
  std::string log;
  std::optional<Error> error;
};

using TaskCallback = std::function<TaskOutput(const Context& ctx, const UserData& userdata)>;

class Task {
 public:
  using SysTime = std::chrono::system_clock::time_point;

  // The task's JSON record: "id", "name", "triggeredBy", "description", "state",
  // "createTime", "startTime", "endTime", "expireTime", "metadata", "taskConfig", in that
  // order, none left out when empty; taken under the task's lock.
  nlohmann::ordered_json ToJson() const;

  // The fixed fields.
  const std::string& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  const std::string& TriggeredBy() const { return triggered_by_; }
  const std::string& Description() const { return description_; }
  const TaskConfig& Config() const { return config_; }
  const UserData& userdata() const { return userdata_; }

  // Gives back what was prepared for the task (an upload's files, say) when the queue
  // forgets it before its work was ever called: it expired while pending. Set it before
  // AddTask. The cleaner runs it once, without any lock held; a task whose work is
  // called (also a terminated one) never runs it.
  void SetDiscard(std::function<void()> discard);

  // Snapshots of the changing fields (each under the lock).
  TaskState State() const;
  std::map<std::string, std::string> Metadata() const;
  SysTime CreateTimePoint() const { return create_; }

 private:
  friend class TaskQueue;
  friend Result<std::shared_ptr<Task>> NewTask(std::string, std::string, std::string, int64_t, TaskCallback,
                                               UserData, const TaskLimits&);
  Task() = default;

  // Fixed at creation.
  std::string id_;
  std::string name_;
  std::string triggered_by_;
  std::string description_;
  TaskConfig config_;
  std::chrono::nanoseconds pending_ttl_{};
  std::chrono::nanoseconds retention_ttl_{};
  SysTime create_{};
  Context ctx_;
  Context::CancelFunc cancel_;
  TaskCallback callback_;
  UserData userdata_;

  mutable std::mutex lock_;  // guards everything below
  TaskState state_ = TaskState::kPending;
  std::string create_time_;
  std::string start_time_;
  std::string end_time_;
  std::string expire_time_;
  SysTime end_{};
  std::map<std::string, std::string> metadata_;
  bool terminated_by_user_ = false;
  // Set by the cleaner when it forgets the task while pending: the worker never runs it.
  bool discarded_ = false;
  std::function<void()> discard_;
};

using TaskPtr = std::shared_ptr<Task>;

// A pending task with a new id ("task-" and a random UUID), not yet queued. Its limits
// come from `limits`: the pending time-to-live, the retention, and its time-out
// (`timeout_minutes` when not 0, else the limits' own) on a context that starts now, at
// creation, so waiting in the queue counts. An empty name becomes "task". The id comes
// from common's UUIDs, which do not fail; the result stays for the callers' checks.
[[nodiscard]] Result<TaskPtr> NewTask(std::string name, std::string triggered_by, std::string description,
                                      int64_t timeout_minutes, TaskCallback callback, UserData userdata,
                                      const TaskLimits& limits);
// The same with the limits of the system profile.
[[nodiscard]] Result<TaskPtr> NewTask(std::string name, std::string triggered_by, std::string description,
                                      int64_t timeout_minutes, TaskCallback callback, UserData userdata = {});

// The RFC 3339 text of the times of a task record: whole seconds, local zone offset.
std::string TaskTimeText(Task::SysTime t);

}  // namespace orvel::edge::task_manager
