// The memory back-end over fixture memory figures on the simulated device.
#include "orvel-edge/pkg/osi/device/info/memory/krt.h"

#include <gtest/gtest.h>

#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::memory {
namespace {

using platform::testutil::SimDevice;

TEST(MemoryInfoTest, FiguresInMegabytes) {
  struct Case {
    std::string meminfo, json;
  } cases[] = {
      // 2 GiB; used = 2097152 - 524288 - 102400 - (204800 + 51200) kB = 1186 MB (rounded
      // down), so unused is 862, not the free 512.
      {"MemTotal:        2097152 kB\nMemFree:          524288 kB\nMemAvailable:    1048576 kB\n"
       "Buffers:          102400 kB\nCached:           204800 kB\nSReclaimable:      51200 kB\n",
       R"({"total":2048,"used":1186,"available":1024,"unused":862,"buffers":100,"cached":250,"free":512,)"
       R"("unit":"MB","usage":{"percent":57.910156}})"},
      // Rounding: 1.5 MB total and 0.9 MB used are 1 and 0.
      {"MemTotal: 1536 kB\nMemFree: 614 kB\nMemAvailable: 614 kB\nBuffers: 0 kB\nCached: 0 kB\n",
       R"({"total":1,"used":0,"available":0,"unused":1,"buffers":0,"cached":0,"free":0,)"
       R"("unit":"MB","usage":{"percent":60.026043}})"},
  };
  for (const Case& c : cases) {
    // Each case gets its own device, so only its own figures are read.
    SimDevice dev;
    dev.WriteFile("/proc/meminfo", c.meminfo);
    auto info = KRTProvider().GetInfo();
    ASSERT_TRUE(info) << info.error().message();
    // Comparing the dumped text also fixes the order of the keys and the digits of the percentage.
    EXPECT_EQ(ToJson(*info).dump(), c.json);
    auto usage = KRTProvider().GetUsage();
    ASSERT_TRUE(usage);
    // Exact equality of floats holds here because both reads see the same fixture and go through
    // the same cast.
    EXPECT_EQ(usage->percent, info->usage.percent);
  }
}

TEST(MemoryInfoTest, TotalOfThisMachine) {
  SimDevice dev;
  // Not passed through dev.Path, so this opens the machine's own file. The test writes no figures
  // to the device and expects the provider to report the machine's total.
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  in >> key >> kb;
  // Guards the number just read: kb is the total only if the first line is MemTotal.
  ASSERT_EQ(key, "MemTotal:");
  auto info = KRTProvider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  // Dividing kB by 1024 rounds down to the same figure as dividing the bytes by 1,048,576.
  EXPECT_EQ(info->total, kb / 1024);
  EXPECT_EQ(info->unit, "MB");
  EXPECT_EQ(info->unused, info->total - info->used);
}

TEST(MemoryInfoTest, UnreadableFiguresFailTheCall) {
  SimDevice dev;
  std::filesystem::remove(dev.Path("/proc/meminfo"));
  auto info = KRTProvider().GetInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "open " + dev.Path("/proc/meminfo") + ": no such file or directory");
  // GetUsage does its own read, so its failure is checked apart from GetInfo's.
  EXPECT_FALSE(KRTProvider().GetUsage());
}

}  // namespace
}  // namespace orvel::edge::osi::memory
