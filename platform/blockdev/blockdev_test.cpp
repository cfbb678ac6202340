// blkid and lsblk as the simulated device has them: what they find, and their failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "platform/testing/sim_device.h"

namespace orvel::platform {
namespace {

using namespace std::chrono_literals;
using testutil::SimDevice;

// Runs blkid, lsblk and udevadm as child processes against a simulated device and compares their
// exit status and text exactly. Each test creates its SimDevice before the first Tool call, and
// Tool gathers what the process left into an Outcome. Later steps in a test may replace the device
// table or set a fault through that same SimDevice.
struct Outcome {
  // Stays -1 when the process cannot start, which matches none of the statuses expected below.
  int status = -1;
  std::string out, err;
};

Outcome Tool(const std::vector<std::string>& argv) {
  auto p = Process::Start({.argv = argv, .output = Process::Output::kSeparate});
  if (!p) return {};
  Process::Exit e = p->Wait({.deadline = Process::Clock::now() + 30s});
  return {e.exit_code, p->out(), p->err()};
}

TEST(BlockDevStandInTest, BlkidFindsDevicesByTag) {
  SimDevice dev;
  struct Case {
    std::string token;
    int status;
    std::string out;
  } cases[] = {
      {"UUID=0f6c3b9e-2d4a-4c1f-9a57-2b8e61d0c3a4", 0, "/dev/mmcblk0p2\n"},
      {"PARTUUID=0e7c4a21-01", 0, "/dev/mmcblk1p1\n"},
      {"LABEL=data", 0, "/dev/mmcblk0p3\n"},
      {"TYPE=vfat", 0, "/dev/mmcblk0p1\n/dev/mmcblk1p1\n"},
      {"UUID=deadbeef", 2, ""},
      {"UUID=-", 2, ""},
      {"UUID=UUID=0f6c3b9e-2d4a-4c1f-9a57-2b8e61d0c3a4", 2, ""},
  };
  // A tag shared by two devices prints both, one per line, and no match is status 2 with empty
  // output. In the doubled "UUID=UUID=..." the rest after the first "=" counts as the value, so it
  // finds nothing.
  for (const Case& c : cases) {
    Outcome r = Tool({"blkid", "-t", c.token, "-o", "device"});
    EXPECT_EQ(r.status, c.status) << c.token << r.err;
    EXPECT_EQ(r.out, c.out) << c.token;
  }
  // Misuse gives status 1, distinct from the 2 of a well-formed query without a match.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"blkid", "-t", "UUID=x", "-o", "value"}, {"blkid", "-t", "NAME=x", "-o", "device"}, {"blkid", "-t"}}) {
    EXPECT_EQ(Tool(bad).status, 1) << ::testing::PrintToString(bad);
  }
  // A test's own devices.
  dev.WriteFile("/platform/blockdev/devices", "/dev/sda1 sda 1234 - - ext4 /devices/x/block/sda/sda1\n");
  // The row's third field, 1234, answers the UUID query and its first field is printed.
  EXPECT_EQ(Tool({"blkid", "-t", "UUID=1234", "-o", "device"}).out, "/dev/sda1\n");
}

TEST(BlockDevStandInTest, LsblkNamesTheParentDisk) {
  SimDevice dev;
  EXPECT_EQ(Tool({"lsblk", "-n", "-o", "pkname", "/dev/mmcblk0p2"}).out, "mmcblk0\n");
  EXPECT_EQ(Tool({"lsblk", "-n", "-o", "pkname", "/dev/mmcblk1p1"}).out, "mmcblk1\n");
  // A whole disk has no parent, yet the lookup still prints an empty line.
  EXPECT_EQ(Tool({"lsblk", "-n", "-o", "pkname", "/dev/mmcblk0"}).out, "\n");
  Outcome unknown = Tool({"lsblk", "-n", "-o", "pkname", "/dev/sdz"});
  EXPECT_EQ(unknown.status, 32);
  EXPECT_EQ(unknown.err, "lsblk: /dev/sdz: not a block device\n");
  EXPECT_EQ(Tool({"lsblk", "/dev/mmcblk0p2"}).status, 1);
  EXPECT_THAT(dev.Calls(), ::testing::Contains("lsblk -n -o pkname /dev/mmcblk0p2"));
}

TEST(BlockDevStandInTest, UdevadmPrintsTheDevicePath) {
  SimDevice dev;
  Outcome card = Tool({"udevadm", "info", "--query=property", "--name=/dev/mmcblk0"});
  EXPECT_EQ(card.status, 0) << card.err;
  // Only the beginning is compared, so further properties may follow DEVTYPE.
  EXPECT_THAT(card.out, ::testing::StartsWith("DEVPATH=/devices/platform/soc/2190000.mmc/mmc_host/mmc0/mmc0:0001/"
                                              "block/mmcblk0\nDEVNAME=/dev/mmcblk0\nDEVTYPE=disk\n"));
  Outcome unknown = Tool({"udevadm", "info", "--query=property", "--name=/dev/sdz"});
  EXPECT_EQ(unknown.status, 4);
  EXPECT_EQ(unknown.err, "Unknown device \"/dev/sdz\": No such device\n");
  EXPECT_EQ(Tool({"udevadm", "info", "--name=/dev/mmcblk0"}).status, 1);
  // Set last, because it replaces the answer for a device that was found above.
  dev.SetFault("udevadm", "info", {.status = 2, .output = "timeout\n"});
  EXPECT_EQ(Tool({"udevadm", "info", "--query=property", "--name=/dev/mmcblk0"}).out, "timeout\n");
}

}  // namespace
}  // namespace orvel::platform
