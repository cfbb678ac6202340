// Reset and decommission in the real daemon on a simulated device: the tasks, the
// system-management tool's command lines and the end-of-task audit records.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/sim_daemon.h"
#include "platform/testing/sim_device.h"

namespace orvel::e2e {
namespace {

using nlohmann::json;
using platform::testutil::SimDaemon;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;

// Runs reset and then decommission against one simulated device, so the last check can compare the
// tool's whole call history in order. Each POST only answers 202 with a task id, so WaitTask has
// to return before the final state or the audit log is read.
TEST(ResetTest, ResetAndDecommissionRunAsTasks) {
  SimDevice dev;
  SimDaemon daemon(dev);
  ASSERT_TRUE(daemon.ready());

  // Any body is ignored.
  SimDaemon::Answer got =
      daemon.Call("POST", "/api/v1/system/reset", R"({"what":"ever"})", {"-H", "X-Auth-Username: bob"});
  ASSERT_EQ(got.status, 202) << got.body;
  json answer = json::parse(got.body);
  EXPECT_EQ(answer["message"], "check the task manager for progress");
  EXPECT_EQ(answer["data"]["name"], "reset");
  EXPECT_EQ(answer["data"]["triggeredBy"], "bob");
  json task = daemon.WaitTask(answer["data"]["id"]);
  EXPECT_EQ(task["state"], "completed") << task;
  EXPECT_EQ(task["metadata"]["log"], "System defaults restored\n");
  // Read after the task has ended, because the record is posted for its outcome. One record is
  // asked for, and it is the latest: the same call further down gives the decommission's.
  json rec = daemon.Audits(1).at(0);
  EXPECT_EQ(rec["name"], "systemReset");  // MA35
  EXPECT_EQ(rec["source"], "System");

  // The fault is keyed on the leading words of the arguments, so it hits "default decommission -y
  // --no-progress" and leaves "default restore" alone.
  dev.SetFault("ov-system-mgmt", "default decommission", {.status = 1, .output = "device locked\n"});
  got = daemon.Call("POST", "/api/v1/system/decommission");
  ASSERT_EQ(got.status, 202) << got.body;
  task = daemon.WaitTask(json::parse(got.body)["data"]["id"]);
  EXPECT_EQ(task["name"], "decommission");
  EXPECT_EQ(task["state"], "failed");
  // The exit status goes into "error" and the tool's output into "log", unchanged down to its
  // newline.
  EXPECT_EQ(task["metadata"],
            json({{"error", "failed to decommision the system: exit status 1"}, {"log", "device locked\n"}}));
  EXPECT_EQ(daemon.Audits(1).at(0)["name"], "systemDecommissionFailure");  // MA38

  EXPECT_THAT(dev.Calls("ov-system-mgmt"), ElementsAre("ov-system-mgmt default restore -y --no-progress",
                                       "ov-system-mgmt default decommission -y --no-progress"));
}

}  // namespace
}  // namespace orvel::e2e
