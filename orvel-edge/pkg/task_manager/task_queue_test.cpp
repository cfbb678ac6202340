#include "orvel-edge/pkg/task_manager/task_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include "orvel-edge/internal/cmdutils/cmdutils.h"

namespace orvel::edge::task_manager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testutil::WaitFor;

// A door that a task's work waits at until the test opens it or the task's context ends.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait(const Context& ctx) {
    std::unique_lock l(mu_);
    cv_.wait(l, ctx.Token(), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

struct Posts {
  std::mutex mu;
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  AuditPostFunc Func() {
    return [this](const std::string& id, const std::vector<std::string>& args) -> Status {
      std::lock_guard l(mu);
      got.emplace_back(id, args);
      return {};
    };
  }
  size_t size() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// One minute of the task settings lasts 20 ms here.
TaskLimits Limits(int64_t pending = 1000, int64_t retention = 1000, int64_t timeout = 1000) {
  return TaskLimits{pending, retention, timeout, 20ms};
}

// Work that returns at once.
TaskCallback Quick(std::string log = "ok", std::optional<Error> err = std::nullopt) {
  return [log, err](const Context&, const UserData&) -> TaskOutput { return {log, err}; };
}

class TaskQueueTest : public ::testing::Test {
 protected:
  TaskQueue::Options Opts(int64_t capacity = 0) {
    return TaskQueue::Options{.capacity = capacity, .cleaner_period = 10ms, .post = posts_.Func()};
  }
  TaskPtr Make(std::string name, TaskCallback cb, UserData ud = {}, TaskLimits limits = Limits(),
               int64_t timeout = 0) {
    auto t = NewTask(std::move(name), "admin", "", timeout, std::move(cb), std::move(ud), limits);
    EXPECT_TRUE(t.has_value());
    return *t;
  }
  // Work that waits at the gate, then succeeds with the log "done".
  TaskCallback Blocking() {
    return [this](const Context& ctx, const UserData&) -> TaskOutput {
      gate_.Wait(ctx);
      return {"done", std::nullopt};
    };
  }
  static bool Ended(const TaskPtr& t) {
    auto s = t->State();
    return s != TaskState::kPending && s != TaskState::kRunning;
  }

  Posts posts_;
  Gate gate_;
};

TEST_F(TaskQueueTest, RunsInOrderAndShowsEveryKeyOfTheRecord) {
  TaskQueue q(Opts());
  std::mutex mu;
  std::vector<std::string> order;
  auto recording = [&](std::string tag) {
    return [&, tag](const Context& ctx, const UserData&) -> TaskOutput {
      if (tag == "first") gate_.Wait(ctx);
      std::lock_guard l(mu);
      order.push_back(tag);
      return {"line1\nline2", std::nullopt};
    };
  };
  auto first = Make("", recording("first"));
  auto second = Make("backup-delete", recording("second"));
  ASSERT_TRUE(q.AddTask(first));
  ASSERT_TRUE(q.AddTask(second));
  ASSERT_TRUE(WaitFor([&] { return first->State() == TaskState::kRunning; }));

  auto pending = second->ToJson();
  std::vector<std::string> keys;
  for (auto& [k, v] : pending.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "triggeredBy", "description", "state", "createTime", "startTime",
                                "endTime", "expireTime", "metadata", "taskConfig"));
  EXPECT_THAT(pending["id"].get<std::string>(), ::testing::MatchesRegex(
                  "task-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(pending["state"], "pending");
  EXPECT_EQ(pending["triggeredBy"], "admin");
  EXPECT_EQ(pending["startTime"], "");
  EXPECT_EQ(pending["endTime"], "");
  EXPECT_NE(pending["expireTime"], "");
  EXPECT_EQ(pending["metadata"], nlohmann::ordered_json::object());
  EXPECT_EQ(pending["taskConfig"].dump(),
            R"({"pendingTTLMinutes":1000,"retentionTTLMinutes":1000,"timeoutMinutes":1000})");
  EXPECT_EQ(first->Name(), "task");
  EXPECT_EQ(first->ToJson()["expireTime"], "");  // running

  orvel::testutil::CaptureFd err(STDERR_FILENO);
  gate_.Open();
  ASSERT_TRUE(WaitFor([&] { return Ended(second); }));
  const std::string logged = err.Stop();
  EXPECT_THAT(order, ElementsAre("first", "second"));
  EXPECT_THAT(logged, HasSubstr(fmt::format("<task-manager> {} (backup-delete) completed with state=completed, "
                                            "log=line1\\nline2\n", second->ID())));
  auto done = second->ToJson();
  EXPECT_EQ(done["state"], "completed");
  EXPECT_NE(done["startTime"], "");
  EXPECT_NE(done["endTime"], "");
  EXPECT_EQ(done["metadata"].dump(), R"({"log":"line1\nline2"})");
  EXPECT_FALSE(q.IsTaskActive());
  auto all = q.GetAllTasks();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], first);  // oldest first
  EXPECT_EQ(posts_.size(), 0u);  // neither name posts an audit record
}

TEST_F(TaskQueueTest, PendingTaskThatExpiresIsForgottenAndNeverRuns) {
  TaskQueue q(Opts());
  std::atomic<bool> ran = false;
  std::atomic<int> discarded = 0;
  auto blocker = Make("reset", Blocking());
  blocker->SetDiscard([&] { discarded += 100; });  // it runs: never discarded
  auto waiting = Make("reset", [&](const Context&, const UserData&) -> TaskOutput {
    ran = true;
    return {};
  }, {}, Limits(/*pending=*/2));
  waiting->SetDiscard([&] { ++discarded; });
  ASSERT_TRUE(q.AddTask(blocker));
  ASSERT_TRUE(q.AddTask(waiting));
  EXPECT_TRUE(q.IsTaskActive());
  ASSERT_TRUE(WaitFor([&] { return !q.GetTaskByID(waiting->ID()); }));
  EXPECT_EQ(q.GetTaskByID(waiting->ID()).error().message(), fmt::format("task with ID {} not found", waiting->ID()));
  EXPECT_EQ(q.GetAllTasks().size(), 1u);
  gate_.Open();
  ASSERT_TRUE(WaitFor([&] { return Ended(blocker); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(waiting->State(), TaskState::kPending);  // unchanged, and no audit record
  EXPECT_EQ(discarded, 1);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_.got[0].first, "MA35");
}

// A terminated pending task is called (with its ended context) when the worker reaches
// it, so it gives back its own preparations: no discard.
TEST_F(TaskQueueTest, TerminatedPendingTaskIsNotDiscarded) {
  TaskQueue q(Opts());
  std::atomic<int> discarded = 0, called = 0;
  auto blocker = Make("reset", Blocking());
  auto waiting = Make("upload-and-execute", [&](const Context& ctx, const UserData&) -> TaskOutput {
    if (ctx.Done()) ++called;
    return {};
  });
  waiting->SetDiscard([&] { ++discarded; });
  ASSERT_TRUE(q.AddTask(blocker));
  ASSERT_TRUE(q.AddTask(waiting));
  ASSERT_TRUE(q.TerminateTask(waiting->ID()));
  gate_.Open();
  ASSERT_TRUE(WaitFor([&] { return Ended(waiting); }));
  EXPECT_EQ(waiting->State(), TaskState::kTerminated);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(discarded, 0);
}

TEST_F(TaskQueueTest, TimeOutCountsFromCreation) {
  TaskQueue q(Opts());
  auto blocker = Make("backup-delete", Blocking());
  // Pending for longer than its time-out: it runs with an ended context.
  std::atomic<bool> saw_ended = false;
  auto late = Make("decommission", [&](const Context& ctx, const UserData&) -> TaskOutput {
    saw_ended = ctx.Done();
    return {"late", std::nullopt};
  }, {}, Limits(/*pending=*/120, 1000, /*timeout=*/1));
  ASSERT_TRUE(q.AddTask(blocker));
  ASSERT_TRUE(q.AddTask(late));
  std::this_thread::sleep_for(60ms);
  gate_.Open();
  ASSERT_TRUE(WaitFor([&] { return Ended(late); }));
  EXPECT_TRUE(saw_ended);
  EXPECT_EQ(late->State(), TaskState::kFailed);
  EXPECT_EQ(late->ToJson()["metadata"].dump(), R"({"error":"context deadline exceeded","log":"late"})");
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_.got[0].first, "MA38");
}

TEST_F(TaskQueueTest, TerminatePendingTaskEndsItWhenTheWorkerReachesIt) {
  TaskQueue q(Opts());
  auto blocker = Make("backup-delete", Blocking());
  auto victim = Make("reset", Quick());
  ASSERT_TRUE(q.AddTask(blocker));
  ASSERT_TRUE(q.AddTask(victim));
  ASSERT_TRUE(q.TerminateTask(victim->ID()));
  EXPECT_EQ(victim->State(), TaskState::kPending);
  gate_.Open();
  ASSERT_TRUE(WaitFor([&] { return Ended(victim); }));
  EXPECT_EQ(victim->State(), TaskState::kTerminated);
  EXPECT_EQ(victim->Metadata().at("error"), "context canceled");
  EXPECT_EQ(posts_.size(), 0u);
}

TEST_F(TaskQueueTest, TerminateRunningTaskKillsItsProcessGroup) {
  TaskQueue q(Opts());
  const std::string pidfile = fmt::format("{}/task-child-{}", std::filesystem::temp_directory_path().string(), getpid());
  std::filesystem::remove(pidfile);
  auto task = Make("reset", [&](const Context& ctx, const UserData&) -> TaskOutput {
    // A grandchild in the same process group must die with the task too.
    auto r = cmdutils::ExecWithContext(ctx, {"sh", "-c", "sleep 1000 & echo $! > " + pidfile + "; wait"});
    return {r.output, r.error};
  });
  ASSERT_TRUE(q.AddTask(task));
  std::string pid_text;
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream in(pidfile);
    return static_cast<bool>(std::getline(in, pid_text)) && !pid_text.empty();
  }));
  const pid_t child = std::stoi(pid_text);
  ASSERT_TRUE(q.TerminateTask(task->ID()));
  ASSERT_TRUE(q.TerminateTask(task->ID()));  // twice while it runs: both succeed
  ASSERT_TRUE(WaitFor([&] { return Ended(task); }));
  EXPECT_EQ(task->State(), TaskState::kTerminated);
  EXPECT_EQ(task->Metadata().at("error"), "context canceled");
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream stat(fmt::format("/proc/{}/stat", child));
    std::string line;
    if (!std::getline(stat, line)) return true;  // gone
    return line.find(") Z ") != std::string::npos;  // killed, awaiting its reaper
  }));
  EXPECT_EQ(posts_.size(), 0u);
  std::filesystem::remove(pidfile);
}

TEST_F(TaskQueueTest, RefusalsOfDeleteTerminateAndAdd) {
  TaskQueue q(Opts());
  auto running = Make("backup-delete", Blocking());
  auto done = Make("backup-delete", Quick());
  ASSERT_TRUE(q.AddTask(done));
  ASSERT_TRUE(WaitFor([&] { return Ended(done); }));
  ASSERT_TRUE(q.AddTask(running));
  ASSERT_TRUE(WaitFor([&] { return running->State() == TaskState::kRunning; }));

  struct Case {
    Status st;
    std::string want;
    const Error& cause;
  };
  const std::string unknown = "task-00000000-0000-4000-8000-000000000000";
  Case cases[] = {
      {q.DeleteTask(running->ID()), fmt::format("cannot delete task {} while it is running or pending", running->ID()),
       ErrTaskStateConflict},
      {q.TerminateTask(done->ID()),
       fmt::format("cannot terminate task {} while it is not running or pending", done->ID()), ErrTaskStateConflict},
      {q.DeleteTask(unknown), fmt::format("task with ID {} not found", unknown), ErrTaskNotFound},
      {q.TerminateTask(unknown), fmt::format("task with ID {} not found", unknown), ErrTaskNotFound},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st);
    EXPECT_EQ(c.st.error().message(), c.want);
    EXPECT_TRUE(c.st.error().Is(c.cause)) << c.want;
  }
  auto again = q.AddTask(done);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), fmt::format("task with ID {} already exists", done->ID()));
  EXPECT_EQ(done->State(), TaskState::kCompleted);  // not queued again

  EXPECT_TRUE(q.DeleteTask(done->ID()));
  EXPECT_FALSE(q.GetTaskByID(done->ID()));
  EXPECT_EQ(q.GetAllTasks().size(), 1u);
  gate_.Open();
}

TEST_F(TaskQueueTest, FullQueueMakesAddWaitForTheWorker) {
  TaskQueue q(Opts(/*capacity=*/1));
  EXPECT_EQ(q.capacity(), 1u);
  auto running = Make("backup-delete", Blocking());
  auto waiting = Make("backup-delete", Quick());
  auto third = Make("backup-delete", Quick());
  ASSERT_TRUE(q.AddTask(running));
  ASSERT_TRUE(WaitFor([&] { return running->State() == TaskState::kRunning; }));
  ASSERT_TRUE(q.AddTask(waiting));
  auto add = std::async(std::launch::async, [&] { return q.AddTask(third); });
  EXPECT_EQ(add.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(q.GetTaskByID(third->ID()));  // registered and listed while the caller waits
  gate_.Open();
  ASSERT_EQ(add.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(add.get());
  ASSERT_TRUE(WaitFor([&] { return Ended(third); }));
  EXPECT_EQ(third->State(), TaskState::kCompleted);
}

TEST_F(TaskQueueTest, EndedTaskIsKeptForItsRetention) {
  TaskQueue q(Opts());
  auto task = Make("backup-delete", Quick(), {}, Limits(1000, /*retention=*/3));
  ASSERT_TRUE(q.AddTask(task));
  ASSERT_TRUE(WaitFor([&] { return Ended(task); }));
  EXPECT_TRUE(q.GetTaskByID(task->ID()));
  EXPECT_TRUE(WaitFor([&] { return !q.GetTaskByID(task->ID()); }));
  EXPECT_TRUE(q.GetAllTasks().empty());
}

TEST_F(TaskQueueTest, EndOfTaskAuditRecords) {
  TaskQueue q(Opts());
  struct Request {
    std::string version;
    bool failback = false;
  };
  std::vector<TaskPtr> tasks = {
      Make("offline-refresh-upgrade", Quick(), Request{"2.1.0"}),
      Make("offline-refresh-upgrade", Quick("", Error::New("exit status 3")), Request{"2.1.0"}),
      Make("online-upgrade", Quick(), std::vector<std::string>{"curl", "vim"}),
      Make("offline-upgrade", Quick()),  // no request: nothing posted
      Make("backup-create", Quick("", Error::New("boom"))),
  };
  for (auto& t : tasks) ASSERT_TRUE(q.AddTask(t));
  ASSERT_TRUE(WaitFor([&] { return Ended(tasks.back()); }));
  EXPECT_EQ(tasks[1]->Metadata().at("error"), "exit status 3");
  using Post = std::pair<std::string, std::vector<std::string>>;
  EXPECT_THAT(posts_.got, ElementsAre(Post{"MA45", {"2.1.0"}}, Post{"MA46", {"2.1.0"}}, Post{"MA40", {"curl,vim"}},
                                      Post{"MA14", {}}));
}

TEST(ProfileLimitsTest, NewTaskAndTheProcessQueueReadTheProfile) {
  // The profile is read once per process: this is the only test here that reads it.
  const std::string root = fmt::format("{}/task-profile-{}", std::filesystem::temp_directory_path().string(), getpid());
  std::filesystem::create_directories(root + "/etc/orvel/orvel-edge/profile");
  std::ofstream(root + "/etc/orvel/orvel-edge/profile/custom.yaml")
      << "task:\n  maxTaskCount: -3\n  pendingTTLMinutes: 5\n  retentionTTLMinutes: 7\n  timeoutMinutes: 0\n";
  ::setenv("ORVEL_ROOT", root.c_str(), 1);
  auto by_profile = NewTask("reset", "System", "", 0, Quick());
  auto own_timeout = NewTask("upload-and-execute", "System", "", 15, Quick(), std::string("run"));
  ASSERT_TRUE(by_profile && own_timeout);
  EXPECT_EQ((*by_profile)->ToJson()["taskConfig"].dump(),
            R"({"pendingTTLMinutes":5,"retentionTTLMinutes":7,"timeoutMinutes":60})");
  EXPECT_EQ((*own_timeout)->ToJson()["taskConfig"]["timeoutMinutes"], 15);
  EXPECT_EQ(*(*own_timeout)->userdata().Get<std::string>(), "run");
  EXPECT_EQ(GetTaskQueue().capacity(), 100u);
  EXPECT_EQ(&GetTaskQueue(), &GetTaskQueue());
  ::unsetenv("ORVEL_ROOT");
  std::filesystem::remove_all(root);
}

TEST(EndOfTaskAuditTest, TableOfNamesAndStates) {
  struct Case {
    std::string name;
    TaskState state;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"reset", TaskState::kCompleted, "MA35"},           {"reset", TaskState::kFailed, "MA37"},
      {"decommission", TaskState::kCompleted, "MA36"},    {"backup-restore", TaskState::kFailed, "MA15"},
      {"snapshot-create", TaskState::kCompleted, "MA17"}, {"snapshot-restore", TaskState::kFailed, "MA20"},
      {"failback-enable", TaskState::kFailed, "MA33"},    {"failback-disable", TaskState::kCompleted, "MA32"},
      {"reset", TaskState::kTerminated, std::nullopt},    {"backup-delete", TaskState::kCompleted, std::nullopt},
      {"upload-and-execute", TaskState::kFailed, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = EndOfTaskAudit(c.name, c.state, {});
    ASSERT_EQ(got.has_value(), c.id.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->id, *c.id) << c.name;
      EXPECT_TRUE(got->args.empty());
    }
  }
  // An empty package list is still a list.
  auto empty = EndOfTaskAudit("online-upgrade", TaskState::kFailed, std::vector<std::string>{});
  ASSERT_TRUE(empty);
  EXPECT_THAT(empty->args, ElementsAre(""));
  EXPECT_FALSE(EndOfTaskAudit("online-upgrade", TaskState::kFailed, std::string("curl")));
}

}  // namespace
}  // namespace orvel::edge::task_manager
