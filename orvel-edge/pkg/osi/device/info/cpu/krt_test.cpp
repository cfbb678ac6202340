// The processor back-end on the simulated device: the machine's own statistics through
// its links, and fixture files where a case needs them.
#include "orvel-edge/pkg/osi/device/info/cpu/krt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::cpu {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::FloatEq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kArmCpuInfo = "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n\n";

TEST(CpuInfoTest, ReadsThisMachine) {
  SimDevice dev;
  // The processors the kernel lists are the online ones; `nproc` would count only those
  // this process may run on, fewer under a CPU affinity mask.
  auto online = Process::Start({.argv = {"getconf", "_NPROCESSORS_ONLN"}});
  ASSERT_TRUE(online);
  ASSERT_EQ(online->Wait().exit_code, 0);

  auto info = KRTProvider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(std::to_string(info->numbersOfProcessors) + "\n", online->out());
  EXPECT_EQ(info->usage.perPercent.size(), static_cast<size_t>(info->numbersOfProcessors));
  EXPECT_FALSE(info->currentFrequency.has_value());  // the simulated device has no cpufreq
  EXPECT_FALSE(info->modelName.empty());
}

TEST(CpuInfoTest, CurrentFrequencyFromCpufreq) {
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    std::optional<float> mhz;
    std::string error;  // expected error, after the root
  } cases[] = {
      {"1199999\n", 1199, ""},
      {std::nullopt, std::nullopt, ""},
      {"x\n", std::nullopt, R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {"", std::nullopt, R"(strconv.Atoi: parsing "": invalid syntax)"},  // nothing to drop
      {"99999999999999999999\n", std::nullopt, R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    SimDevice dev;
    if (c.file) dev.WriteFile(kCurrentFrequencyPath, *c.file);
    sysstat::BusyMeter meter;
    auto info = KRTProvider(meter).GetInfo();
    if (!c.error.empty()) {
      ASSERT_FALSE(info) << c.error;
      EXPECT_EQ(info.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->currentFrequency, c.mhz);
    EXPECT_EQ(ToJson(*info)["currentFrequency"].dump(), c.mhz ? "1199" : "null");
  }

  SimDevice dev;
  std::filesystem::create_directories(dev.Path(kCurrentFrequencyPath));
  auto info = KRTProvider().GetInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "read " + dev.Path(kCurrentFrequencyPath) + ": is a directory");
}

TEST(CpuInfoTest, MaximumFrequencyOfTheFirstProcessor) {
  SimDevice dev;
  dev.WriteFile("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\ncpu MHz\t\t: 2599.998\n\n");
  auto info = KRTProvider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_THAT(*info->maxFrequency, FloatEq(2599.998f));
  EXPECT_EQ(ToJson(*info)["maxFrequency"].dump(), "2599.998");

  dev.WriteFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1800000\n");
  info = KRTProvider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->maxFrequency, 1800.0f);

  // Unknown: null, not 0.
  dev.WriteFile("/proc/cpuinfo", kArmCpuInfo);
  std::filesystem::remove_all(dev.Path("/sys"));
  info = KRTProvider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_FALSE(info->maxFrequency.has_value());
  EXPECT_EQ(ToJson(*info)["maxFrequency"].dump(), "null");
  EXPECT_EQ(info->numbersOfProcessors, 2);
}

TEST(CpuInfoTest, ModelNameFromLscpuWhenTheKernelNamesNone) {
  struct Case {
    std::string cpuinfo;
    std::optional<std::string> lscpu;  // the stand-in's whole output; nullopt: its default
    std::string model;
    int processors;
  } cases[] = {
      {std::string(kArmCpuInfo), std::nullopt, "Cortex-A53", 2},
      {std::string(kArmCpuInfo), "Model name:  Cortex-A53\nBIOS Model name:   A72 \n", "Cortex-A53\nA72", 2},
      {std::string(kArmCpuInfo), "", "", 2},
      {"", std::nullopt, "Cortex-A53", 0},  // no processor listed
  };
  for (const Case& c : cases) {
    SimDevice dev;
    // Each case is another device: no reading of the one before (readers within a
    // second share one) may answer for it.
    cmdutils::ForgetSharedRuns();
    dev.WriteFile("/proc/cpuinfo", c.cpuinfo);
    if (c.lscpu) dev.SetFault("lscpu", "all", {.output = *c.lscpu});
    auto info = KRTProvider().GetInfo();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->modelName, c.model);
    EXPECT_EQ(info->numbersOfProcessors, c.processors);
    EXPECT_THAT(dev.Calls(), ElementsAre("lscpu"));
  }

  // The kernel's own name: lscpu never runs.
  SimDevice dev;
  dev.WriteFile("/proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\n\n");
  auto info = KRTProvider().GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->modelName, "Test CPU");
  EXPECT_THAT(dev.Calls(), IsEmpty());

  // bash missing: the start's error.
  cmdutils::ForgetSharedRuns();
  dev.WriteFile("/proc/cpuinfo", kArmCpuInfo);
  ::setenv("PATH", "/nonexistent", 1);
  info = KRTProvider().GetInfo();
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().message(), HasSubstr("executable file not found"));
}

TEST(CpuInfoTest, UsageMeasuresSinceThePreviousReading) {
  SimDevice dev;
  dev.WriteFile("/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n");
  sysstat::BusyMeter meter;
  KRTProvider provider(meter);
  // Equal readings: 0, never the quotient of two zeros.
  auto usage = provider.GetUsage();
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(ToJson(*usage).dump(), R"({"percent":0,"perPercent":[0]})");

  dev.WriteFile("/proc/stat", "cpu  130 0 100 870 0 0 0 0 0 0\ncpu0 130 0 100 870 0 0 0 0 0 0\n");
  usage = provider.GetUsage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(ToJson(*usage).dump(), R"({"percent":30,"perPercent":[30]})");
  // The next reading measures only since the one before.
  dev.WriteFile("/proc/stat", "cpu  130 0 100 970 0 0 0 0 0 0\ncpu0 130 0 100 970 0 0 0 0 0 0\n");
  usage = provider.GetUsage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(ToJson(*usage).dump(), R"({"percent":0,"perPercent":[0]})");

  std::filesystem::remove(dev.Path("/proc/stat"));
  usage = provider.GetUsage();
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(), "open " + dev.Path("/proc/stat") + ": no such file or directory");
}

TEST(CpuInfoTest, RecordKeepsItsMemberOrder) {
  Info info{.maxFrequency = 1200.5f,
            .currentFrequency = std::nullopt,
            .numbersOfProcessors = 2,
            .modelName = "M",
            .usage = {.percent = 12.3f, .perPercent = {0.5f, 24.1f}}};
  EXPECT_EQ(ToJson(info).dump(),
            R"({"maxFrequency":1200.5,"currentFrequency":null,"numbersOfProcessors":2,"modelName":"M",)"
            R"("usage":{"percent":12.3,"perPercent":[0.5,24.1]}})");
}

}  // namespace
}  // namespace orvel::edge::osi::cpu
