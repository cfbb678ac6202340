// The statistics reader over fixture kernel files below a temporary root.
#include "common/sysstat.h"

#include <sys/statvfs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"

namespace orvel::sysstat {
namespace {

using ::testing::DoubleEq;
using ::testing::ElementsAre;

class SysstatTest : public ::testing::Test {
 protected:
  void Put(const std::string& device_path, std::string_view text) {
    testutil::WriteFile(root_ / device_path.substr(1), text);
  }

  testutil::ScratchDir root_;
  testutil::ScopedEnv env_{"ORVEL_ROOT", root_.path().c_str()};
};

TEST_F(SysstatTest, ListsProcessorsWithModelAndMaximumClock) {
  Put("/proc/cpuinfo",
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon E3\ncpu MHz\t\t: 2599.998\n\n"
      "processor\t: 1\nmodel name\t: Xeon E3\ncpu MHz\t\t: 800.5\n\n");
  // cpufreq knows processor 0 only: processor 1 keeps its "cpu MHz".
  Put("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1800000\n");
  auto cpus = Processors();
  ASSERT_TRUE(cpus) << cpus.error().message();
  ASSERT_EQ(cpus->size(), 2u);
  EXPECT_EQ((*cpus)[0].model_name, "Xeon E3");
  EXPECT_THAT((*cpus)[0].max_mhz, DoubleEq(1800));
  EXPECT_EQ((*cpus)[1].number, 1);
  EXPECT_THAT((*cpus)[1].max_mhz, DoubleEq(800.5));

  // An ARM kernel: a global "Processor" line, no model name, no clock.
  Put("/proc/cpuinfo", "Processor\t: AArch64 Processor rev 4 (aarch64)\nprocessor\t: 0\nBogoMIPS\t: 48.00\n\n");
  std::filesystem::remove_all(root_ / "sys");
  cpus = Processors();
  ASSERT_TRUE(cpus) << cpus.error().message();
  ASSERT_EQ(cpus->size(), 1u);
  EXPECT_EQ((*cpus)[0].model_name, "");
  EXPECT_EQ((*cpus)[0].max_mhz, 0);

  Put("/proc/cpuinfo", "");
  cpus = Processors();
  ASSERT_TRUE(cpus);
  EXPECT_TRUE(cpus->empty());

  std::filesystem::remove(root_ / "proc/cpuinfo");
  cpus = Processors();
  ASSERT_FALSE(cpus);
  EXPECT_EQ(cpus.error().message(), "open " + root_.path() + "/proc/cpuinfo: no such file or directory");
}

TEST_F(SysstatTest, BusyMeterMeasuresSinceItsPreviousReading) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  Put("/proc/stat",
      "cpu  100 0 100 800 0 0 0 0 50 0\ncpu0 50 0 50 400 0 0 0 0 0 0\ncpu1 50 0 50 400 0 0 0 0 0 0\n"
      "intr 1 2 3\nbtime 1700000000\n");
  BusyMeter meter;
  Put("/proc/stat",
      "cpu  150 0 150 900 0 0 0 0 99 0\ncpu0 100 0 100 400 0 0 0 0 0 0\ncpu1 50 0 50 500 0 0 0 0 0 0\n"
      "btime 1700000000\n");
  auto busy = meter.Measure();
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_THAT(busy->overall, DoubleEq(50));  // 100 busy of 200 ticks; guest time is in user
  EXPECT_THAT(busy->per_cpu, ElementsAre(DoubleEq(100), DoubleEq(0)));

  // Nothing moved since: 0, not the quotient of two zeros.
  busy = meter.Measure();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->overall, 0);
  EXPECT_THAT(busy->per_cpu, ElementsAre(0, 0));

  // Counters that went back (iowait may), a processor that came online (measured since
  // boot), and no overall line at all.
  Put("/proc/stat", "cpu0 100 0 100 300 0 0 0 0 0 0\ncpu1 50 0 50 500 0 0 0 0 0 0\ncpu2 30 0 0 90 0 0 0 0 0 0\n");
  busy = meter.Measure();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->overall, 0);
  EXPECT_THAT(busy->per_cpu, ElementsAre(0, 0, DoubleEq(25)));

  Put("/proc/stat", "cpu0 x\n");
  busy = meter.Measure();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "unexpected line in /proc/stat: cpu0 x");
}

TEST_F(SysstatTest, FirstMeasurementWithoutBaselineCoversTheTimeSinceBoot) {
  BusyMeter meter;  // no /proc/stat yet
  Put("/proc/stat", "cpu  30 0 0 90 0 0 0 0 0 0\n");
  auto busy = meter.Measure();
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_THAT(busy->overall, DoubleEq(25));
  EXPECT_TRUE(busy->per_cpu.empty());
}

TEST_F(SysstatTest, ReadsMemoryFigures) {
  struct Case {
    std::string meminfo;
    Memory want;
  } cases[] = {
      {"MemTotal:        2097152 kB\nMemFree:          524288 kB\nMemAvailable:    1048576 kB\n"
       "Buffers:          102400 kB\nCached:           204800 kB\nSwapCached:            0 kB\n"
       "SReclaimable:      51200 kB\n",
       {.total = 2147483648,
        .free = 536870912,
        .buffers = 104857600,
        .cached = 262144000,
        .available = 1073741824,
        .used = 1243611136,
        .used_percent = 57.91015625}},
      // Free, buffers and cache adding up to more than the total: used is total - free.
      {"MemTotal: 1000 kB\nMemFree: 400 kB\nBuffers: 300 kB\nCached: 400 kB\nMemAvailable: 900 kB\n",
       {.total = 1024000,
        .free = 409600,
        .buffers = 307200,
        .cached = 409600,
        .available = 921600,
        .used = 614400,
        .used_percent = 60}},
      // Before MemAvailable existed; and a total of 0 gives 0 %.
      {"MemTotal: 0 kB\nMemFree: 0 kB\nBuffers: 1 kB\nCached: 2 kB\n",
       {.total = 0, .free = 0, .buffers = 1024, .cached = 2048, .available = 3072, .used = 0, .used_percent = 0}},
  };
  for (const Case& c : cases) {
    Put("/proc/meminfo", c.meminfo);
    auto m = VirtualMemory();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->total, c.want.total);
    EXPECT_EQ(m->free, c.want.free);
    EXPECT_EQ(m->buffers, c.want.buffers);
    EXPECT_EQ(m->cached, c.want.cached);
    EXPECT_EQ(m->available, c.want.available);
    EXPECT_EQ(m->used, c.want.used);
    EXPECT_THAT(m->used_percent, DoubleEq(c.want.used_percent));
  }

  Put("/proc/meminfo", "MemTotal: 99999999999999999999 kB\n");
  auto m = VirtualMemory();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "unexpected line in /proc/meminfo: MemTotal: 99999999999999999999 kB");
}

TEST_F(SysstatTest, BootTime) {
  Put("/proc/stat", "cpu  1 2 3 4\nbtime 1700000000\n");
  auto t = BootTime();
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->time_since_epoch().count(), 1700000000);

  Put("/proc/stat", "cpu  1 2 3 4\n");
  t = BootTime();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "btime not found in /proc/stat");
}

// The mount point is resolved below the root: the figures are those of the file system
// holding the root's directory, and a vanished mount point is the system's error.
TEST_F(SysstatTest, FileSystemUsageBelowTheRoot) {
  std::filesystem::create_directories(root_ / "media/data");
  auto u = Usage("/media/data");
  ASSERT_TRUE(u) << u.error().message();
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(root_.path().c_str(), &vfs), 0);
  EXPECT_EQ(u->total, uint64_t{vfs.f_frsize} * vfs.f_blocks);
  EXPECT_GE(u->used_percent, 0);
  EXPECT_LE(u->used_percent, 100);
  EXPECT_LE(u->used, u->total);

  auto gone = Usage("/media/gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no such file or directory");
}

TEST(SysstatRealTest, ReadsThisMachine) {
  testutil::ScopedEnv env("ORVEL_ROOT", nullptr);
  auto cpus = Processors();
  ASSERT_TRUE(cpus) << cpus.error().message();
  EXPECT_FALSE(cpus->empty());
  auto mem = VirtualMemory();
  ASSERT_TRUE(mem) << mem.error().message();
  EXPECT_GT(mem->total, mem->used);
  BusyMeter meter;
  auto busy = meter.Measure();
  ASSERT_TRUE(busy) << busy.error().message();
  EXPECT_EQ(busy->per_cpu.size(), cpus->size());
  EXPECT_TRUE(BootTime());
}

}  // namespace
}  // namespace orvel::sysstat
