// The information summary on the simulated device.
#include "orvel-edge/pkg/osi/device/info/krt.h"

#include <time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::info {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;

class SummaryTest : public ::testing::Test {
 protected:
  // Members are built before SetUp runs, so TZ is already set here and tzset makes the C library
  // take it up.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }

  // POSIX writes the offset as what must be added to local time to reach UTC, so -2 lies east and
  // prints as +02:00.
  orvel::testutil::ScopedEnv tz_{"TZ", "XST-2"};  // two hours east of UTC
  SimDevice dev_;
};

TEST_F(SummaryTest, JoinsEveryPartInOrder) {
  // One cpu0 line stands for one processor, hence the single perPercent entry below. btime is the
  // boot time in seconds since 1970.
  dev_.WriteFile("/proc/stat", "cpu  1 0 1 8 0 0 0 0 0 0\ncpu0 1 0 1 8 0 0 0 0 0 0\nbtime 1700000000\n");
  dev_.WriteFile("/proc/meminfo", "MemTotal: 2097152 kB\nMemFree: 1048576 kB\nMemAvailable: 1048576 kB\n");
  dev_.Set("serial-number", "SN-77");
  auto info = KRTProvider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  nlohmann::ordered_json j = ToJson(*info);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("cpu", "deviceInfo", "hostname", "imageInfo", "memory", "lastBootTime"));
  EXPECT_EQ(j["deviceInfo"]["serialNumber"], "SN-77");
  EXPECT_EQ(j["imageInfo"]["bootloaderVersion"], "2023.04-krt3-1.2.0");
  EXPECT_EQ(j["hostname"]["autoSync"], true);
  // 2097152 kB / 1024 = 2048 MB. Used is total less free, 1048576 kB or 1024 MB, as the fixture
  // gives no buffers or cache.
  EXPECT_EQ(j["memory"]["total"], 2048);
  EXPECT_EQ(j["memory"]["used"], 1024);
  EXPECT_EQ(j["cpu"]["usage"]["perPercent"].size(), 1u);
  // 1700000000 is 22:13:20 UTC on 14 November 2023; two hours more pass midnight into the 15th.
  EXPECT_EQ(j["lastBootTime"], "2023-11-15T00:13:20+02:00");
  // The match is exact, so it also shows that the processor, the memory and the boot time run no
  // command. It needs an identity and an image not yet kept in this process.
  EXPECT_THAT(dev_.Calls(), ElementsAre("ov-interface-mgmt deviceinfo --json", "ov-ver -s", "ov-ver -m -f",
                                        "systemctl is-enabled orvel-hostname.service", "ov-ver -A -J",
                                        "ov-boot-mgmt info ver -J"));
}

TEST_F(SummaryTest, FirstFailingPartFailsTheWhole) {
  dev_.SetFault("ov-ver", "-A", {.status = 1, .output = "no image\n"});
  auto info = KRTProvider().GetInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "failed to execute command [ov-ver -A -J]: exit status 1");

  // The processor is read first: its failure stops the call before any tool runs.
  std::filesystem::remove(dev_.Path("/proc/cpuinfo"));
  // Counted after the first call, so an equal count later means the second call ran nothing.
  const size_t calls = dev_.Calls().size();
  info = KRTProvider().GetInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "open " + dev_.Path("/proc/cpuinfo") + ": no such file or directory");
  EXPECT_EQ(dev_.Calls().size(), calls);
}

TEST_F(SummaryTest, BootTimeUnreadableGivesTheCurrentTime) {
  // Without a btime line the boot time cannot be read, while the cpu line still serves the
  // processor part.
  dev_.WriteFile("/proc/stat", "cpu  1 0 1 8 0 0 0 0 0 0\n");
  const std::string before = KRTProvider().GetLastBootTime();
  auto info = KRTProvider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  // Now, in the local zone, to the second.
  EXPECT_THAT(info->lastBootTime, ::testing::EndsWith("+02:00"));
  // Both texts have the same layout and offset, so comparing them as strings compares the times.
  EXPECT_GE(info->lastBootTime, before);
}

}  // namespace
}  // namespace orvel::edge::osi::info
