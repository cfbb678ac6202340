/*
 * Builds the task records that the queue runs, and turns them into text and JSON. NewTask settles
 * each limit first, where 0 falls back to a default, then starts the time-out context and fills
 * the fields while no other thread can see the task. After that the changing fields are read here
 * under the task's lock, so ToJson and the snapshot getters may run while the worker is busy with
 * the same task.
 */
#include "orvel-edge/pkg/task_manager/task.h"

#include <algorithm>

#include "common/text_forms.h"
#include "common/uuid.h"
#include "orvel-edge/pkg/edgef/profile.h"

namespace orvel::edge::task_manager {

namespace {

constexpr int64_t kDefaultPendingTTLMinutes = 30;
constexpr int64_t kDefaultRetentionTTLMinutes = 2880;
constexpr int64_t kDefaultTimeoutMinutes = 60;

// `n` minutes of length `minute`, kept within a century either way so that a huge
// profile value cannot overflow the clock arithmetic.
std::chrono::nanoseconds Minutes(std::chrono::nanoseconds minute, int64_t n) {
  constexpr auto kCentury = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::years(100));
  // The divisor is at least 1, so a zero `minute` cannot divide by zero. With real minutes the
  // limit is 52,594,920; anything above it gives exactly a century, about 3.16e18 ns, which fits
  // in 64 bits.
  const int64_t limit = kCentury.count() / std::max<int64_t>(1, minute.count());
  if (n > limit) return kCentury;
  if (n < -limit) return -kCentury;
  return minute * n;
}

}  // namespace

std::string_view TaskStateText(TaskState s) {
  switch (s) {
    case TaskState::kPending: return "pending";
    case TaskState::kRunning: return "running";
    case TaskState::kCompleted: return "completed";
    case TaskState::kFailed: return "failed";
    case TaskState::kTerminated: return "terminated";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

TaskLimits TaskLimits::FromProfile() {
  const auto& p = edgef::defaultProfile().task;
  return TaskLimits{.pending_ttl_minutes = p.pendingTTLMinutes,
                    .retention_ttl_minutes = p.retentionTTLMinutes,
                    .timeout_minutes = p.timeoutMinutes};
}

std::chrono::nanoseconds TaskLimits::Timeout() const {
  return Minutes(minute, timeout_minutes != 0 ? timeout_minutes : kDefaultTimeoutMinutes);
}

std::string TaskTimeText(Task::SysTime t) {
  // Rounds down: 12:00:05.9 is written as 12:00:05.
  return TimeRFC3339Local(std::chrono::floor<std::chrono::seconds>(t));
}

nlohmann::ordered_json Task::ToJson() const {
  std::lock_guard lock(lock_);
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  for (const auto& [k, v] : metadata_) metadata[k] = v;  // std::map: keys in byte order
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // record's keys.
  nlohmann::ordered_json j;
  j["id"] = id_;
  j["name"] = name_;
  j["triggeredBy"] = triggered_by_;
  j["description"] = description_;
  j["state"] = TaskStateText(state_);
  j["createTime"] = create_time_;
  j["startTime"] = start_time_;
  j["endTime"] = end_time_;
  j["expireTime"] = expire_time_;
  j["metadata"] = std::move(metadata);
  j["taskConfig"] = nlohmann::ordered_json{{"pendingTTLMinutes", config_.PendingTTLMinutes},
                                           {"retentionTTLMinutes", config_.RetentionTTLMinutes},
                                           {"timeoutMinutes", config_.TimeoutMinutes}};
  return j;
}

void Task::SetDiscard(std::function<void()> discard) {
  std::lock_guard lock(lock_);
  discard_ = std::move(discard);
}

TaskState Task::State() const {
  std::lock_guard lock(lock_);
  return state_;
}

std::map<std::string, std::string> Task::Metadata() const {
  std::lock_guard lock(lock_);
  return metadata_;
}

Result<TaskPtr> NewTask(std::string name, std::string triggered_by, std::string description,
                        int64_t timeout_minutes, TaskCallback callback, UserData userdata,
                        const TaskLimits& limits) {
  const int64_t pending = limits.pending_ttl_minutes != 0 ? limits.pending_ttl_minutes : kDefaultPendingTTLMinutes;
  const int64_t retention =
      limits.retention_ttl_minutes != 0 ? limits.retention_ttl_minutes : kDefaultRetentionTTLMinutes;
  int64_t timeout = timeout_minutes;
  // The caller's own value wins, then the limits', then 60: with 0 passed and 45 in the limits the
  // task gets 45.
  if (timeout == 0) timeout = limits.timeout_minutes != 0 ? limits.timeout_minutes : kDefaultTimeoutMinutes;

  // The constructor is private and NewTask is a friend, so std::make_shared could not be used
  // here.
  TaskPtr t(new Task());
  // The time-out runs from creation: time spent waiting in the queue counts.
  std::tie(t->ctx_, t->cancel_) = Context::WithTimeout(Context(), Minutes(limits.minute, timeout));
  t->id_ = "task-" + NewUUID();
  t->name_ = name.empty() ? "task" : std::move(name);
  t->triggered_by_ = std::move(triggered_by);
  t->description_ = std::move(description);
  // The record keeps the minutes as given, while the durations below are clamped by Minutes.
  t->config_ = TaskConfig{pending, retention, timeout};
  t->pending_ttl_ = Minutes(limits.minute, pending);
  t->retention_ttl_ = Minutes(limits.minute, retention);
  t->callback_ = std::move(callback);
  t->userdata_ = std::move(userdata);
  t->create_ = std::chrono::system_clock::now();
  t->state_ = TaskState::kPending;
  t->create_time_ = TaskTimeText(t->create_);
  // The cast gives the sum the clock's own resolution, as TaskTimeText needs where that is coarser
  // than nanoseconds. Created at 10:00:00 with a pending limit of 30, the task shows 10:30:00
  // until Run clears this text.
  t->expire_time_ = TaskTimeText(t->create_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                   t->pending_ttl_));
  return t;
}

Result<TaskPtr> NewTask(std::string name, std::string triggered_by, std::string description,
                        int64_t timeout_minutes, TaskCallback callback, UserData userdata) {
  return NewTask(std::move(name), std::move(triggered_by), std::move(description), timeout_minutes,
                 std::move(callback), std::move(userdata), TaskLimits::FromProfile());
}

}  // namespace orvel::edge::task_manager
