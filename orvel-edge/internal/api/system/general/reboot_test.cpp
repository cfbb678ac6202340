// Reboot on a real socket against the reboot stand-in (which must be what "reboot"
// resolves to: nothing here may reboot the machine), with a task queue of its own and a
// fake audit service.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/testing.h"
#include "orvel-edge/internal/api/system/general/service.h"
#include "orvel-edge/lib/web/testutil.h"
#include "orvel-edge/pkg/core/database/test_util.h"
#include "orvel-edge/pkg/logging/audit/client/fake_audit.h"
#include "orvel-edge/pkg/osi/system/general/krt.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::api::general {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvel::testutil::WaitFor;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RebootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no request can reach a real reboot
    // command.
    ASSERT_EQ(SimDevice::Which("reboot"), SimDevice::PlatformBin() + "/reboot");
    ASSERT_TRUE(svc_.Start());
  }
  std::pair<int, std::string> Reboot() {
    return server_.Call("POST", "/api/v1/system/reboot", R"({"ignored":true})");
  }
  // Builds the expected error body as text; this json type sorts its keys, so "code" precedes
  // "message" in the string compared.
  static std::pair<int, std::string> Refusal(int status, const std::string& message) {
    return {status, json({{"error", {{"code", status}, {"message", message}}}}).dump()};
  }

  SimDevice dev_;
  audit::client::testutil::FakeAudit audit_;
  task_manager::TaskQueue queue_{{}};
  testutil::TestBootstrap boot_;
  Service svc_{boot_, std::make_shared<osi::general::KRTProvider>(), queue_};
  web::testutil::TestServer server_{boot_.router()};
};

TEST_F(RebootTest, RunsRebootThenRecordsMA05) {
  EXPECT_EQ(Reboot(), std::make_pair(200, std::string(R"({"message":"rebooting"})")));
  EXPECT_THAT(dev_.Calls(), ElementsAre("reboot"));
  ASSERT_EQ(audit_.posts().size(), 1u);
  EXPECT_EQ(audit_.posts()[0], json::parse(R"({"auditId":"MA05","source":"System","sourceIp":"",
      "message":"Device reboot","detail":""})"));
}

// The answer carries the exit status and not the tool's output, and the audit record is missing
// because it is posted only after a successful reboot.
TEST_F(RebootTest, FailingRebootAnswers500AndRecordsNothing) {
  dev_.SetFault("reboot", "all", {.status = 1, .output = "Failed to talk to init daemon.\n"});
  EXPECT_EQ(Reboot(), Refusal(500, "exit status 1"));
  EXPECT_THAT(audit_.posts(), IsEmpty());
}

TEST_F(RebootTest, RefusedWhileATaskIsPendingOrRunning) {
  orvel::testutil::ScratchDir dir;
  const std::string gate = dir / "gate";
  // Both tasks share this work and hold the queue busy until the gate file exists; the loop also
  // ends when SleepFor returns false.
  auto work = [gate](const Context& ctx, const task_manager::UserData&) -> task_manager::TaskOutput {
    while (!std::filesystem::exists(gate) && ctx.SleepFor(5ms)) {
    }
    return {};
  };
  auto running = task_manager::NewTask("backup-delete", "alice", "", 0, work);
  auto pending = task_manager::NewTask("snapshot-delete", "alice", "", 0, work);
  ASSERT_TRUE(running && pending);
  ASSERT_TRUE(queue_.AddTask(*running));
  ASSERT_TRUE(queue_.AddTask(*pending));
  // Waiting for the running state makes sure the request meets a task that has really begun.
  ASSERT_TRUE(WaitFor([&] { return (*running)->State() == task_manager::TaskState::kRunning; }));

  const auto refusal = Refusal(409, "task is currently in pending or running state, please try again later");
  EXPECT_EQ(Reboot(), refusal);
  // One file releases both tasks, so the queue can drain before the last request.
  orvel::testutil::WriteFile(gate, "");
  ASSERT_TRUE(WaitFor([&] { return (*running)->State() != task_manager::TaskState::kRunning; }));
  // Ended tasks do not stand in the way.
  ASSERT_TRUE(WaitFor([&] { return !queue_.IsTaskActive(); }));
  // Checked before the final reboot, which does call the tool: the refused request must have
  // reached neither the tool nor the audit service.
  EXPECT_THAT(dev_.Calls(), IsEmpty());
  EXPECT_THAT(audit_.posts(), IsEmpty());
  EXPECT_EQ(Reboot().first, 200);
}

}  // namespace
}  // namespace orvel::edge::api::general
