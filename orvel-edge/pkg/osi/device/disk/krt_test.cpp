// The disks back-end on the simulated device: the eMMC wear from udevadm and the card's
// life-time file below the root, read back from the call log, and the automount rule.
#include "orvel-edge/pkg/osi/device/disk/krt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::disk {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kCard = "/sys/devices/platform/soc/2190000.mmc/mmc_host/mmc0/mmc0:0001";
const HealthType kNone{};

std::vector<std::string> CallsOf(const SimDevice& dev, std::string_view tool) {
  std::vector<std::string> out;
  for (const std::string& call : dev.Calls()) {
    if (call.starts_with(std::string(tool) + " ")) out.push_back(call.substr(tool.size() + 1));
  }
  return out;
}

TEST(DiskHealthTest, LifeTimeCodes) {
  struct Case {
    std::string life_time;
    HealthType want;
  } cases[] = {
      {"0x01 0x02\n", {true, "Normal", "10-20%"}},
      {"0x01 0x09", {true, "Warning", "80-90%"}},
      {"0x01 0x0A\n\n", {true, "Urgent", "90-100%"}},
      {"0x05\t0x0B\n", {true, "Critical", "Exceeds its lifetime"}},
      {"0x00 0x00", {true, "Not Defined", "-"}},
      {"0x01 0x0a", kNone},  // letter case counts
      {"0x01 0x0C", kNone},
      {"0x0A", kNone},  // no second field
      {"", kNone},
      // A field holding several codes: the first in table order.
      {"0x01 0x0B0x03", {true, "Normal", "20-30%"}},
      {"0x01 x0x0Ax", {true, "Urgent", "90-100%"}},
  };
  for (const Case& c : cases) {
    SimDevice dev;
    dev.WriteFile(std::string(kCard) + "/life_time", c.life_time);
    EXPECT_EQ(getHealth("eMMC", "/dev/mmcblk0"), c.want) << c.life_time;
    EXPECT_THAT(CallsOf(dev, "udevadm"), ElementsAre("info --query=property --name=/dev/mmcblk0")) << c.life_time;
  }
}

TEST(DiskHealthTest, WhatGivesNoReading) {
  SimDevice dev;
  // Only eMMC disks with a device are read; nothing runs for the others.
  EXPECT_EQ(getHealth("SD", "/dev/mmcblk1"), kNone);
  EXPECT_EQ(getHealth("emmc", "/dev/mmcblk0"), kNone);
  EXPECT_EQ(getHealth("eMMC", "N/A"), kNone);
  EXPECT_EQ(getHealth("eMMC", ""), kNone);
  EXPECT_EQ(getHealth("", "/dev/mmcblk0"), kNone);
  EXPECT_THAT(CallsOf(dev, "udevadm"), IsEmpty());
  EXPECT_EQ(getHealth("eMMC-2", "/dev/mmcblk0").status, "Normal");  // "eMMC" anywhere in the name

  // A DEVPATH without "/block" names the card itself ("/sys/" and the value, as it is).
  dev.WriteFile("/platform/blockdev/devices", "/dev/mmcblk0 - - - - - /devices/card\n");
  dev.WriteFile("/sys/devices/card/life_time", "0x01 0x0A\n");
  EXPECT_EQ(getHealth("eMMC", "/dev/mmcblk0").status, "Urgent");
  dev.WriteFile("/platform/blockdev/devices", "/dev/mmcblk0 - - - - - /devices/card/block/mmcblk0/block/x\n");
  EXPECT_EQ(getHealth("eMMC", "/dev/mmcblk0").status, "Urgent");
  std::filesystem::remove(dev.Path("/sys/devices/card/life_time"));
  EXPECT_EQ(getHealth("eMMC", "/dev/mmcblk0"), kNone);
  EXPECT_EQ(getHealth("eMMC", "/dev/unknown"), kNone);

  // udevadm failing, or printing no usable DEVPATH line.
  for (const char* output : {"DEVNAME=/dev/mmcblk0\n", "DEVPATH=\n", "DEVPATH= \nDEVPATH=/devices/card\n",
                                    " DEVPATH=/devices/card\n"}) {
    dev.SetFault("udevadm", "info", {.output = output});
    EXPECT_EQ(getHealth("eMMC", "/dev/mmcblk0"), kNone) << output;
  }
  dev.SetFault("udevadm", "info", {.status = 1, .output = "DEVPATH=/devices/card\n"});
  dev.WriteFile("/sys/devices/card/life_time", "0x01 0x0A\n");
  EXPECT_EQ(getHealth("eMMC", "/dev/mmcblk0"), kNone);
}

// A udevadm that hangs is killed at its limit; the list is still answered.
TEST(DiskHealthTest, HangingUdevadmLeavesTheListReadable) {
  SimDevice dev;
  dev.SetFault("udevadm", "info", {.delay = 30});
  auto disks = KRT3Provider().GetInfos();
  ASSERT_TRUE(disks) << disks.error().message();
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0].health, kNone);
}

TEST(DiskTest, RecordsOfTheSimulatedDevice) {
  SimDevice dev;
  auto disks = KRT3Provider().GetInfos();
  ASSERT_TRUE(disks) << disks.error().message();
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0].ToJson().dump(),
            R"({"name":"eMMC","device":"/dev/mmcblk0","systemDisk":true,"numberOfPartitions":4,)"
            R"("automountSetting":"N/A","health":{"supported":true,"status":"Normal","lifetimeUsed":"10-20%"},)"
            R"("capabilities":{"automountSettings":[]}})");
  EXPECT_EQ((*disks)[1].ToJson().dump(),
            R"({"name":"SD","device":"/dev/mmcblk1","systemDisk":false,"numberOfPartitions":1,)"
            R"("automountSetting":"false","health":{"supported":false,"status":"","lifetimeUsed":""},)"
            R"("capabilities":{"automountSettings":["true","false"]}})");
  // The health of each eMMC disk, in list order; the I/O state reads none.
  EXPECT_THAT(dev.Calls(), ElementsAre("ov-interface-mgmt disk --json",
                                       "udevadm info --query=property --name=/dev/mmcblk0"));
  auto io = KRT3Provider().GetIOStateByName("eMMC");
  ASSERT_TRUE(io) << io.error().message();
  EXPECT_EQ(io->ToJson().dump(), R"({"state":"N/A","supported":false})");
  EXPECT_EQ(dev.Calls().size(), 3u);

  // The partition count is a JSON integer.
  dev.WriteFile("/platform/ov-interface-mgmt/disk.json", R"([{"name": "SD", "numberOfPartitions": "1"}])");
  auto bad = KRT3Provider().GetInfos();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to get interfaces: failed to unmarshal JSON: json: cannot read a text into field "
            "QUBTInterface.numberOfPartitions (a whole number)");
}

TEST(DiskTest, Automount) {
  SimDevice dev;
  KRT3Provider p;
  // The system disk, and a disabled disk, refuse it.
  dev.WriteFile("/platform/ov-interface-mgmt/disk.json",
                R"([{"name": "eMMC", "device": "/dev/mmcblk0", "systemDisk": "Y", "automountSetting": "false",
                     "ioState": "enabled"},
                    {"name": "USB", "device": "/dev/sda", "systemDisk": "N", "automountSetting": "false",
                     "ioState": "disabled"},
                    {"name": "SD", "device": "/dev/mmcblk1", "systemDisk": "N", "automountSetting": "N/A",
                     "ioState": "enabled"}])");
  for (const char* name : {"eMMC", "USB"}) {
    Status st = p.SetInfo({.name = name, .automountSetting = "true"});
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(ErrBadRequest));
    EXPECT_EQ(st.error().message(),
              fmt::format("disk bad request: invalid automount setting true for {}, valid settings are []", name));
  }
  // An automount word "N/A" alone does not take the choice away.
  auto sd = p.GetInfoByName("SD");
  ASSERT_TRUE(sd) << sd.error().message();
  EXPECT_THAT(sd->capabilities.automountSettings, ElementsAre("true", "false"));

  std::filesystem::remove(dev.Path("/platform/calls.log"));
  ASSERT_TRUE(p.SetInfo({.name = "SD"}));
  EXPECT_THAT(CallsOf(dev, "ov-interface-mgmt"), ElementsAre("disk SD --json"));
}

}  // namespace
}  // namespace orvel::edge::osi::disk
