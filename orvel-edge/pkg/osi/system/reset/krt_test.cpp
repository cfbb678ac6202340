/*
 * Checks both actions against a simulated device: the exact command lines, the output as the
 * task's log, and the error texts when the tool fails.
 */
#include "orvel-edge/pkg/osi/system/reset/krt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::reset {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;

TEST(ResetProviderTest, RunsTheDefaultCommands) {
  SimDevice dev;
  KRTProvider p;
  // A string as user data, and none at all below, show that neither action depends on it.
  task_manager::TaskOutput out = p.Reset(Context(), std::string("ignored"));
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.log, "System defaults restored\n");
  out = p.Decommission(Context(), {});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.log, "System decommissioned\n");
  EXPECT_THAT(dev.Calls(), ElementsAre("ov-system-mgmt default restore -y --no-progress",
                                       "ov-system-mgmt default decommission -y --no-progress"));
}

TEST(ResetProviderTest, FailuresKeepTheOutput) {
  SimDevice dev;
  KRTProvider p;
  // Different statuses and outputs for the two commands would expose a mix-up between the actions.
  dev.SetFault("ov-system-mgmt", "default decommission", {.status = 1, .output = "locked\n"});
  dev.SetFault("ov-system-mgmt", "default restore", {.status = 4, .output = "busy\n"});
  task_manager::TaskOutput out = p.Decommission(Context(), {});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "failed to decommision the system: exit status 1");
  // The tool's output stays in the log and is not part of the error message.
  EXPECT_EQ(out.log, "locked\n");
  out = p.Reset(Context(), {});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "failed to reset the system: exit status 4");
  EXPECT_EQ(out.log, "busy\n");
}

}  // namespace
}  // namespace orvel::edge::osi::reset
