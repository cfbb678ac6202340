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
  void SetUp() override {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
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
  EXPECT_EQ(ToJson(*info).dump(), R"({"createTime":"2024-03-05T10:07:00+01:00","size":{"value":2048,"unit":"MB"}})");
  EXPECT_THAT(dev_.Calls(), ::testing::ElementsAre("ov-system-mgmt system-failback info --json"));
}

TEST_F(FailbackInfoTest, StatusTwentyTwoIsTheKnownErrorItself) {
  auto info = KRTProvider().GetInfo();  // the simulated device has no failback
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Is(ErrNoSystemFailbackFile));
  EXPECT_FALSE(info.error().cause().has_value());
  EXPECT_EQ(info.error().message(), "no system failback file");
}

TEST_F(FailbackInfoTest, OtherFailures) {
  struct Case {
    SimDevice::Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {{.status = 3, .output = "disk error\n"}, "failed to get failback info: exit status 3, log: disk error\n"},
      {{.output = "<html>"}, "failed to unmarshal failback info: invalid character '<' looking for beginning of value"},
      {{.output = R"({"createTime": "2024.03.05-09:07:00", "size": {"value": "big"}})"},
       "failed to unmarshal failback info: json: cannot unmarshal string into Go struct field OVSMFailbackSize.value "
       "of type int64"},
      // The time conversion's error stands unwrapped.
      {{.output = R"({"createTime": "yesterday", "size": {"value": 1, "unit": "GB"}})"},
       R"(parsing time "yesterday" as "2006.01.02-15:04:05": cannot parse "yesterday" as "2006")"},
  };
  for (const Case& c : cases) {
    SimDevice dev;
    dev.SetFault("ov-system-mgmt", "system-failback info", c.fault);
    auto info = KRTProvider().GetInfo();
    ASSERT_FALSE(info) << c.error;
    EXPECT_EQ(info.error().message(), c.error);
    EXPECT_FALSE(info.error().Is(ErrNoSystemFailbackFile));
  }
}

}  // namespace
}  // namespace orvel::edge::osi::failback
