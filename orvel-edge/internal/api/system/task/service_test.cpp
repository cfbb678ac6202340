/*
 * Drives the task resources end to end: requests go over a Unix socket to a running server,
 * through the service to a real queue, and audit records land in a fake audit socket. The fixture
 * builds these from the back end forward and takes the server down before the queue. A gate made
 * of `mu_`, `cv_` and `open_` holds blocking tasks inside their callback, so that a test can look
 * at the running and pending states before it calls Open().
 */
#include "orvel-edge/internal/api/system/task/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/logging/audit/client/fake_audit.h"

namespace orvel::edge::api::task {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testutil::WaitFor;
using task_manager::TaskState;

using audit::client::testutil::FakeAudit;

class TaskResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ORVEL_ROOT", dir_.path().c_str(), 1);
    // The fake listens before the queue exists, because the queue posts records on its own when
    // tasks end.
    audit_ = std::make_unique<FakeAudit>(dir_.path() + "/run/orvel-edge/audit.sock");
    queue_ = std::make_unique<task_manager::TaskQueue>(task_manager::TaskQueue::Options{
        .capacity = 0, .cleaner_period = 10ms, .post = task_manager::SystemAuditPost()});
    svc_ = std::make_unique<Service>(root_, *queue_, task_manager::SystemAuditPost());
    // Routes go in before the server starts, so the first request already finds them.
    ASSERT_TRUE(svc_->Start());
    server_ = std::make_unique<testutil::RunningServer>(root_.router(), socket_);
  }
  void TearDown() override {
    // The gate opens first, since a blocking callback waits without a time limit. The server goes
    // before the queue its handlers use. Left to the destructors, `mu_` and `cv_` would be
    // destroyed before `queue_`, while a callback could still be using them.
    Open();
    server_.reset();
    queue_.reset();
    ::unsetenv("ORVEL_ROOT");
  }

  std::pair<int, std::string> Do(std::string method, std::string path) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = "http://_" + path;
    req.timeout = 20s;
    auto r = UnixHttpClient(socket_).Do(req);
    EXPECT_TRUE(r.has_value());
    // A failed exchange gives {0, ""}, which no expected answer equals, so the test goes on to
    // fail without reading an absent response.
    if (!r) return {0, ""};
    return {r->status, r->body};
  }

  task_manager::TaskPtr Add(std::string name, bool blocking) {
    auto t = task_manager::NewTask(
        std::move(name), "System", "", 0,
        [this, blocking](const Context& ctx, const task_manager::UserData&) -> task_manager::TaskOutput {
          // A blocking task ends only when the test opens the gate, even once terminated.
          if (blocking) {
            std::unique_lock l(mu_);
            cv_.wait(l, [&] { return open_; });
          }
          // Read after the gate, so a task terminated while it waited logs "stopped" and an
          // undisturbed one "all done".
          return {ctx.Done() ? "stopped" : "all done", std::nullopt};
        },
        {}, task_manager::TaskLimits{.minute = 1s});
    EXPECT_TRUE(t);
    EXPECT_TRUE(queue_->AddTask(*t));
    return *t;
  }
  void Open() {
    std::lock_guard l(mu_);
    // The gate stays open for the rest of the test; blocking tasks added later pass straight
    // through.
    open_ = true;
    cv_.notify_all();
  }

  testutil::ScratchDir dir_;
  // Built from `dir_`, which must therefore be declared above it.
  std::string socket_ = dir_.path() + "/run/orvel-edge/core.sock";
  testutil::TestBootstrap root_;
  std::unique_ptr<FakeAudit> audit_;
  std::unique_ptr<task_manager::TaskQueue> queue_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<testutil::RunningServer> server_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

TEST_F(TaskResourcesTest, WholeFlowOverTheSocket) {
  EXPECT_EQ(Do("GET", "/api/v1/system/tasks"), (std::pair<int, std::string>{200, R"({"count":0,"data":[]})"}));

  auto running = Add("reset", /*blocking=*/true);
  auto quick = Add("backup-delete", /*blocking=*/false);
  // Once `running` holds the worker at the gate, `quick` can't start, which the "pending" expected
  // below relies on.
  ASSERT_TRUE(WaitFor([&] { return running->State() == TaskState::kRunning; }));

  auto [status, body] = Do("GET", "/api/v1/system/tasks/" + quick->ID());
  ASSERT_EQ(status, 200);
  // An ordered document keeps the keys as they were sent, so the check below covers their order
  // too.
  auto rec = nlohmann::ordered_json::parse(body)["data"];
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "triggeredBy", "description", "state", "createTime", "startTime",
                                "endTime", "expireTime", "metadata", "taskConfig"));
  EXPECT_EQ(rec["state"], "pending");
  EXPECT_EQ(rec["triggeredBy"], "System");

  // Refused by state: 409 with the queue's message.
  EXPECT_EQ(Do("POST", "/api/v1/system/tasks/" + running->ID() + "/delete"),
            (std::pair<int, std::string>{
                409, fmt::format(R"({{"error":{{"code":409,"message":"cannot delete task {} while it is running or pending"}}}})",
                                 running->ID())}));
  // Terminated twice while it runs: both succeed, both recorded.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Do("POST", "/api/v1/system/tasks/" + running->ID() + "/terminate"),
              (std::pair<int, std::string>{200, R"({"message":"task terminated successfully"})"}));
  }
  // Terminating only signals the callback; the state changes when the callback returns.
  EXPECT_EQ(running->State(), TaskState::kRunning);
  Open();
  // `quick` runs only after `running` has ended, so this one wait covers both states.
  ASSERT_TRUE(WaitFor([&] { return quick->State() == TaskState::kCompleted; }));
  EXPECT_EQ(running->State(), TaskState::kTerminated);
  EXPECT_EQ(running->Metadata(), (std::map<std::string, std::string>{{"error", "context canceled"}, {"log", "stopped"}}));
  EXPECT_EQ(Do("POST", "/api/v1/system/tasks/" + quick->ID() + "/terminate"),
            (std::pair<int, std::string>{
                409, fmt::format(R"({{"error":{{"code":409,"message":"cannot terminate task {} while it is not running or pending"}}}})",
                                 quick->ID())}));

  auto list = nlohmann::json::parse(Do("GET", "/api/v1/system/tasks").second);
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(list["data"][0]["id"], running->ID());  // oldest first
  EXPECT_EQ(list["data"][1]["state"], "completed");
  EXPECT_EQ(list["data"][1]["metadata"], (nlohmann::json{{"log", "all done"}}));

  EXPECT_EQ(Do("POST", "/api/v1/system/tasks/" + quick->ID() + "/delete"),
            (std::pair<int, std::string>{200, R"({"message":"task deleted successfully"})"}));
  EXPECT_EQ(nlohmann::json::parse(Do("GET", "/api/v1/system/tasks").second)["count"], 1);

  // The records went through the audit client to the audit socket, as "System".
  std::vector<std::string> seen;
  for (const auto& p : audit_->posts()) {
    EXPECT_EQ(p["source"], "System");
    EXPECT_EQ(p["sourceIp"], "");
    EXPECT_EQ(p["detail"], "");
    seen.push_back(p["auditId"].get<std::string>() + " " + p["message"].get<std::string>());
  }
  // An exact list: the 409 answers above and the end of "backup-delete" left no record.
  EXPECT_THAT(seen, ElementsAre(fmt::format("MA29 Task \"{}\" terminated", running->ID()),
                                fmt::format("MA29 Task \"{}\" terminated", running->ID()),
                                fmt::format("MA30 Task \"{}\" deleted", quick->ID())));
}

TEST_F(TaskResourcesTest, BadAndUnknownIds) {
  const std::string slug_msg =
      "invalid slug ID format: must start with a lowercase letter, followed by lowercase letters, digits, or "
      "hyphens, and length must be between 2 and 64 characters";
  // A valid slug that no task has, so it passes the id check and reaches the queue.
  const std::string unknown = "task-0f0e0d0c-0b0a-4908-8706-050403020100";
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"GET", "/api/v1/system/tasks/Task-1", 400, slug_msg},
      {"GET", "/api/v1/system/tasks/ab", 400, slug_msg},
      {"POST", "/api/v1/system/tasks/ab/delete", 400, slug_msg},
      {"POST", "/api/v1/system/tasks/1task/terminate", 400, slug_msg},
      {"GET", "/api/v1/system/tasks/" + unknown, 404, "task not found"},
      {"POST", "/api/v1/system/tasks/" + unknown + "/delete", 404, "task not found"},
      {"POST", "/api/v1/system/tasks/" + unknown + "/terminate", 404, "task not found"},
  };
  for (const auto& c : cases) {
    auto [status, body] = Do(c.method, c.path);
    EXPECT_EQ(status, c.status) << c.path;
    // Plain json sorts its keys, so "code" comes before "message", as in the server's text.
    EXPECT_EQ(body, nlohmann::json({{"error", {{"code", c.status}, {"message", c.message}}}}).dump()) << c.path;
  }
  // Neither a malformed id nor an unknown one may leave a record.
  EXPECT_TRUE(audit_->posts().empty());
}

TEST_F(TaskResourcesTest, CompletedTaskOfAKnownKindIsAudited) {
  auto t = Add("reset", /*blocking=*/false);
  // No request is sent here, so the record comes from the queue's own `post`, not from the
  // service.
  ASSERT_TRUE(WaitFor([&] { return t->State() == TaskState::kCompleted; }));
  // Posted before the task showed its end.
  auto posts = audit_->posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["auditId"], "MA35");
  EXPECT_EQ(posts[0]["source"], "System");
}

}  // namespace
}  // namespace orvel::edge::api::task
