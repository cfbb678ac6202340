/*
 * Drives KRTProvider against a simulated device and checks both the results and the command lines
 * that reach the tool. The fixture pins the local time zone, because the creation time is shown
 * with the local offset. Device files set up the state that a read finds, while SetFault replaces
 * a command's answer with a chosen status and output. The enable and disable test is one sequence
 * in which each step depends on the state left by the step before it.
 */
#include "orvel-edge/pkg/osi/system/system_manager/failback/krt.h"

#include <stdlib.h>
#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::failback {
namespace {

using platform::testutil::SimDevice;

class FailbackInfoTest : public ::testing::Test {
 protected:
  // Berlin is one hour ahead of UTC in early March, which gives the +01:00 offset expected below.
  // The C library takes up a changed TZ for certain only after tzset.
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  // The environment belongs to the whole process, so the zone is taken back to keep it from
  // reaching tests that run later.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  SimDevice dev_;
};

TEST_F(FailbackInfoTest, ReadsThePresentFailback) {
  dev_.WriteFile("/platform/ov-system-mgmt/failback/create-time", "2024.03.05-09:07:00");
  dev_.WriteFile("/platform/ov-system-mgmt/failback/size-value", "2048");
  dev_.WriteFile("/platform/ov-system-mgmt/failback/size-unit", "MB");
  auto info = KRTProvider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  // Comparing the dumped text checks the order of the keys as well as their values, and that the
  // size stays a number.
  EXPECT_EQ(ToJson(*info).dump(), R"({"createTime":"2024-03-05T10:07:00+01:00","size":{"value":2048,"unit":"MB"}})");
  EXPECT_THAT(dev_.Calls(), ::testing::ElementsAre("ov-system-mgmt system-failback info --json"));
}

TEST_F(FailbackInfoTest, StatusTwentyTwoIsTheKnownErrorItself) {
  auto info = KRTProvider().GetInfo();  // the simulated device has no failback
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Is(ErrNoSystemFailbackFile));
  // The known error is returned without a wrapper, so it has no cause and its message carries no
  // "failed to get" prefix.
  EXPECT_FALSE(info.error().cause().has_value());
  EXPECT_EQ(info.error().message(), "no system failback file");
}

TEST_F(FailbackInfoTest, OtherFailures) {
  struct Case {
    SimDevice::Fault fault;
    std::string error;
  };
  // Status 3 is not the "no failback" status, so the first case takes the branch that adds the
  // tool's output as a log. The others get past the exit status and fail later: at the JSON
  // syntax, at a field's type, and at the time conversion.
  const Case cases[] = {
      {{.status = 3, .output = "disk error\n"}, "failed to get failback info: exit status 3, log: disk error\n"},
      {{.output = "<html>"}, "failed to unmarshal failback info: invalid character '<' looking for beginning of value"},
      {{.output = R"({"createTime": "2024.03.05-09:07:00", "size": {"value": "big"}})"},
       "failed to unmarshal failback info: json: cannot read a text into field OVSMFailbackSize.value "
       "(a whole number)"},
      // The time conversion's error stands unwrapped.
      {{.output = R"({"createTime": "yesterday", "size": {"value": 1, "unit": "GB"}})"},
       R"(parsing time "yesterday" as "2006.01.02-15:04:05": cannot parse "yesterday" as "2006")"},
  };
  for (const Case& c : cases) {
    // Each case gets its own device, so a fault set for one cannot answer the next.
    SimDevice dev;
    dev.SetFault("ov-system-mgmt", "system-failback info", c.fault);
    auto info = KRTProvider().GetInfo();
    ASSERT_FALSE(info) << c.error;
    EXPECT_EQ(info.error().message(), c.error);
    EXPECT_FALSE(info.error().Is(ErrNoSystemFailbackFile));
  }
}

TEST_F(FailbackInfoTest, EnableThenDisable) {
  KRTProvider p;
  // Both calls are turned down before a command is started, which is why the list of calls at the
  // end has no line for them.
  EXPECT_EQ(p.Enable(Context(), {}).error->message(), "userdata is nil");
  EXPECT_EQ(p.Enable(Context(), 7).error->message(), "userdata is not of type FailbackReq");

  task_manager::TaskOutput out = p.Enable(Context(), FailbackReq{.Mode = "cold"});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.log, "System failback enabled (cold)\n");
  auto info = p.GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->size.value, 1536);

  // Empty user data is fine here, since Disable does not look at it.
  out = p.Disable(Context(), {});
  EXPECT_FALSE(out.error);
  out = p.Disable(Context(), {});  // nothing left: the tool's status 22, its output kept
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "failed to disable failback: exit status 22");
  EXPECT_EQ(out.log, "Error: no system failback file\n");

  // The fault makes the tool fail for a mode that is otherwise accepted, to show that its output
  // still arrives as the task's log.
  dev_.SetFault("ov-system-mgmt", "system-failback enable", {.status = 9, .output = "no room\n"});
  out = p.Enable(Context(), FailbackReq{.Mode = "hot"});
  EXPECT_EQ(out.error->message(), "failed to enable failback: exit status 9");
  EXPECT_EQ(out.log, "no room\n");
  EXPECT_THAT(dev_.Calls(), ::testing::ElementsAre("ov-system-mgmt system-failback enable -y --no-progress --cold",
                                                   "ov-system-mgmt system-failback info --json",
                                                   "ov-system-mgmt system-failback disable -y",
                                                   "ov-system-mgmt system-failback disable -y",
                                                   "ov-system-mgmt system-failback enable -y --no-progress --hot"));
}

TEST_F(FailbackInfoTest, Estimate) {
  // With 10 available and 1536 required, the space is short. The tool then exits with 20, which
  // counts as a usable estimate.
  dev_.WriteFile("/platform/ov-system-mgmt/estimate/system-failback/available", "10");
  auto est = KRTProvider().EstimateSize();  // status 20, read all the same
  ASSERT_TRUE(est) << est.error().message();
  EXPECT_EQ(system_manager::ToJson(*est).dump(),
            R"({"estimatedSize":1536,"availableSize":10,"spaceSufficient":false,"unit":"MB"})");
  dev_.SetFault("ov-system-mgmt", "system-failback enable --size", {.status = 1, .output = "x"});
  est = KRTProvider().EstimateSize();
  ASSERT_FALSE(est);
  EXPECT_EQ(est.error().message(), "failed to estimate failback size: exit status 1");
}

}  // namespace
}  // namespace orvel::edge::osi::failback
