// The partitions back-end on the simulated device: which partitions may be mounted (the
// system disk's detection, from the kernel command line, blkid, the mounts and lsblk,
// read back from their call logs), the usage of mounted file systems, and the changes.
#include "orvel-edge/pkg/osi/device/partition/krt.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::partition {
namespace {

using platform::testutil::SimDevice;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kRootfsUUID = "0f6c3b9e-2d4a-4c1f-9a57-2b8e61d0c3a4";
const std::vector<bool> kMountable = {false, true};
const std::vector<bool> kFixed = {};

// The calls of one tool, without its name.
std::vector<std::string> CallsOf(const SimDevice& dev, std::string_view tool) {
  std::vector<std::string> out;
  for (const std::string& call : dev.Calls()) {
    if (call.starts_with(std::string(tool) + " ")) out.push_back(call.substr(tool.size() + 1));
  }
  return out;
}

const Info* Find(const std::vector<Info>& infos, std::string_view name) {
  for (const Info& i : infos) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

TEST(PartitionSystemDiskTest, DetectionRoads) {
  struct Case {
    std::string label;
    std::optional<std::string> cmdline;  // nullopt: the file is missing
    std::string mountinfo;               // "" keeps the device's own
    std::vector<std::string> blkid;      // the expected blkid calls
    std::string lsblk;                   // the expected lsblk call ("" for none)
    std::vector<bool> emmc, sd;
  } cases[] = {
      {"/dev path", "console=ttymxc0 root=/dev/mmcblk0p2 rw\n", "", {}, "-n -o pkname /dev/mmcblk0p2", kFixed,
       kMountable},
      {"UUID=", fmt::format("root=UUID={} rootwait\n", kRootfsUUID), "",
       {fmt::format("-t UUID={} -o device", kRootfsUUID)}, "-n -o pkname /dev/mmcblk0p2", kFixed, kMountable},
      {"PARTUUID=", "root=PARTUUID=5a3d9c1e-02\n", "", {"-t PARTUUID=5a3d9c1e-02 -o device"},
       "-n -o pkname /dev/mmcblk0p2", kFixed, kMountable},
      // A bare value is a file-system UUID.
      {"bare value", fmt::format("root={}\n", kRootfsUUID), "", {fmt::format("-t UUID={} -o device", kRootfsUUID)},
       "-n -o pkname /dev/mmcblk0p2", kFixed, kMountable},
      // The system may be on the SD card: then its partitions are the fixed ones.
      {"LABEL= on the SD card", "root=LABEL=SDCARD\n", "", {"-t LABEL=SDCARD -o device"}, "-n -o pkname /dev/mmcblk1p1",
       kMountable, kFixed},
      // No root= (a longer name ending in "root=" is another parameter): the source of "/".
      {"no root=", "console=ttymxc0 cryptroot=/dev/mmcblk1p1 rootwait\n", "", {}, "-n -o pkname /dev/mmcblk0p2", kFixed,
       kMountable},
      {"no command line", std::nullopt, "", {}, "-n -o pkname /dev/mmcblk0p2", kFixed, kMountable},
      // blkid finds nothing: the source of "/" again, the last mount there winning.
      {"unknown UUID", "root=UUID=deadbeef\n",
       "21 1 179:2 / / rw - ext4 /dev/mmcblk1p1 rw\n40 21 179:9 / / rw shared:3 - ext4 /dev/mmcblk0p2 rw\n",
       {"-t UUID=deadbeef -o device"}, "-n -o pkname /dev/mmcblk0p2", kFixed, kMountable},
      // Nothing tells the system disk: nothing may be mounted or unmounted.
      {"all failing", "root=UUID=deadbeef\n", "22 21 0:5 / /dev rw - devtmpfs devtmpfs rw\n",
       {"-t UUID=deadbeef -o device"}, "", kFixed, kFixed},
      {"root is no device", "quiet\n", "21 1 0:2 / / rw - overlay overlay rw\n", {}, "", kFixed, kFixed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SimDevice dev;
    if (c.cmdline) {
      dev.WriteFile("/proc/cmdline", *c.cmdline);
    } else {
      std::filesystem::remove(dev.Path("/proc/cmdline"));
    }
    if (!c.mountinfo.empty()) dev.WriteFile("/proc/self/mountinfo", c.mountinfo);

    auto infos = KRT3Provider().GetInfos();
    ASSERT_TRUE(infos) << infos.error().message();
    ASSERT_EQ(infos->size(), 5u);
    for (const Info& i : *infos) {
      EXPECT_EQ(i.capabilities.mountedOptions, i.name.starts_with("SD") ? c.sd : c.emmc) << i.name;
    }
    EXPECT_THAT(CallsOf(dev, "blkid"), ElementsAreArray(c.blkid));
    // Once per read, not once per partition.
    EXPECT_THAT(CallsOf(dev, "lsblk"), c.lsblk.empty() ? std::vector<std::string>{} : std::vector{c.lsblk});
  }
}

TEST(PartitionSystemDiskTest, LsblkFailingOrSilentFailsClosed) {
  SimDevice dev;
  dev.SetFault("lsblk", "all", {.status = 1, .output = "lsblk: broken\n"});
  auto disk = FindSystemDisk();
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().message(), "failed to get system disk: exit status 1, log: lsblk: broken\n");
  auto sd = KRT3Provider().GetInfoByName("SDp1");
  ASSERT_TRUE(sd) << sd.error().message();
  EXPECT_THAT(sd->capabilities.mountedOptions, IsEmpty());

  // A partition without a parent disk.
  std::filesystem::remove_all(dev.Path("/platform/lsblk/fault"));
  dev.SetFault("lsblk", "all", {.output = "\n"});
  disk = FindSystemDisk();
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().message(), "cannot find disk for partition /dev/mmcblk0p2");
  // A partition with holders: the disk is the first line.
  std::filesystem::remove_all(dev.Path("/platform/lsblk/fault"));
  dev.SetFault("lsblk", "all", {.output = "mmcblk0\nmmcblk0p2\n"});
  EXPECT_EQ(FindSystemDisk().value_or(""), "mmcblk0");
}

TEST(PartitionTest, RecordsOfTheSimulatedDevice) {
  SimDevice dev;
  auto infos = KRT3Provider().GetInfos();
  ASSERT_TRUE(infos) << infos.error().message();
  const Info* p3 = Find(*infos, "eMMCp3");
  ASSERT_NE(p3, nullptr);
  EXPECT_EQ(p3->mounted, true);
  EXPECT_EQ(p3->mountpoint, "/boot_device/p3");
  EXPECT_EQ(p3->fileSystemType, "ext4");
  EXPECT_GT(p3->usage.total, 0u);
  EXPECT_EQ(p3->usage.unit, "B");

  // Not mounted: zeros with "B" in the record, an empty unit on its own.
  const Info* sd = Find(*infos, "SDp1");
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->mounted, false);
  EXPECT_EQ(sd->ToJson()["usage"].dump(), R"({"total":0,"free":0,"used":0,"percent":0,"unit":"B"})");
  auto usage = KRT3Provider().GetUsage("SDp1");
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_EQ(usage->ToJson().dump(), R"({"total":0,"free":0,"used":0,"percent":0,"unit":""})");

  // Only "Y" is mounted.
  dev.WriteFile("/platform/ov-interface-mgmt/partition.json",
                R"([{"name": "X1", "device": "/dev/sda1", "isMounted": "yes", "mountpoint": "/gone"},
                    {"name": "X2", "device": "/dev/sda2", "isMounted": "y", "mountpoint": "/gone"}])");
  infos = KRT3Provider().GetInfos();
  ASSERT_TRUE(infos) << infos.error().message();
  for (const Info& i : *infos) EXPECT_EQ(i.mounted, false) << i.name;

  auto unknown = KRT3Provider().GetInfoByName("eMMCp9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "failed to get interface eMMCp9: failed to execute command [ov-interface-mgmt partition eMMCp9 --json]: "
            "exit status 1");
  auto usage_unknown = KRT3Provider().GetUsage("eMMCp9");
  ASSERT_FALSE(usage_unknown);
  EXPECT_THAT(usage_unknown.error().message(),
              ::testing::StartsWith("failed to get interface eMMCp9: failed to get interface eMMCp9: "));
}

TEST(PartitionTest, NoItemsRunNothingElse) {
  SimDevice dev;
  dev.WriteFile("/platform/ov-interface-mgmt/partition.json", "[]");
  auto infos = KRT3Provider().GetInfos();
  ASSERT_TRUE(infos) << infos.error().message();
  EXPECT_THAT(*infos, IsEmpty());
  EXPECT_THAT(dev.Calls(), ElementsAre("ov-interface-mgmt partition --json"));
}

// One partition whose mount point vanished fails the whole list, and its own reads.
TEST(PartitionTest, VanishedMountPointFailsTheList) {
  SimDevice dev;
  std::filesystem::remove(dev.Path("/boot_device/p4"));
  auto infos = KRT3Provider().GetInfos();
  ASSERT_FALSE(infos);
  EXPECT_EQ(infos.error().message(), "failed to get usage for eMMCp4: no such file or directory");
  EXPECT_FALSE(KRT3Provider().GetInfoByName("eMMCp4"));
  EXPECT_TRUE(KRT3Provider().GetInfoByName("eMMCp3"));
  auto usage = KRT3Provider().GetUsage("eMMCp4");
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(),
            "failed to get interface eMMCp4: failed to get usage for eMMCp4: no such file or directory");
}

// A tmpfs of 8 MiB mounted at the partition's mount point (below the root) in a mount
// namespace of a child of its own: the usage is that file system's.
TEST(PartitionTest, UsageOfTheFileSystemAtTheMountPoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  SimDevice dev;
  const std::string result = dev.Path("/result");
  int status = orvel::testutil::RunInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) std::exit(3);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) std::exit(4);
    if (::mount("tmpfs", dev.Path("/boot_device/p3").c_str(), "tmpfs", 0, "size=8m") != 0) std::exit(5);
    KRT3Provider p;
    auto info = p.GetInfoByName("eMMCp3");
    auto usage = p.GetUsage("eMMCp3");
    if (!info || !usage) std::exit(6);
    orvel::testutil::WriteFile(result, fmt::format("{} {} {} {} {} {}", info->usage.total, info->usage.free,
                                                   info->usage.used, usage->total, usage->unit, info->usage.percent));
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(dev.ReadFile("/result"), "8388608 8388608 0 8388608 B 0");
}

TEST(PartitionTest, MountAndUnmount) {
  SimDevice dev;
  KRT3Provider p;
  // Absent or unchanged: only the read.
  ASSERT_TRUE(p.SetInfo({.name = "SDp1"}));
  ASSERT_TRUE(p.SetInfo({.name = "SDp1", .mounted = false}));
  ASSERT_TRUE(p.SetInfo({.name = "eMMCp3"}));
  EXPECT_THAT(CallsOf(dev, "ov-interface-mgmt"),
              ElementsAre("partition SDp1 --json", "partition SDp1 --json", "partition eMMCp3 --json"));

  std::filesystem::remove(dev.Path("/platform/calls.log"));
  ASSERT_TRUE(p.SetInfo({.name = "SDp1", .mounted = true}));
  EXPECT_THAT(CallsOf(dev, "ov-interface-mgmt"), ElementsAre("partition SDp1 --json", "partition SDp1 mount"));
  auto sd = p.GetInfoByName("SDp1");
  ASSERT_TRUE(sd) << sd.error().message();
  EXPECT_EQ(sd->mounted, true);
  EXPECT_EQ(sd->mountpoint, "/media/SDp1");
  ASSERT_TRUE(p.SetInfo({.name = "SDp1", .mounted = false}));
  EXPECT_EQ(p.GetInfoByName("SDp1")->mounted, false);

  // The system disk's partitions refuse both ways, even their current state, before
  // anything runs.
  std::filesystem::remove(dev.Path("/platform/calls.log"));
  for (bool mounted : {false, true}) {
    Status st = p.SetInfo({.name = "eMMCp3", .mounted = mounted});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrBadRequest));
    EXPECT_EQ(st.error().message(),
              fmt::format("partition bad request: invalid mounted {} for eMMCp3, valid mount are []", mounted));
  }
  EXPECT_THAT(CallsOf(dev, "ov-interface-mgmt"), ElementsAre("partition eMMCp3 --json", "partition eMMCp3 --json"));

  dev.SetFault("ov-interface-mgmt", "partition SDp1 mount", {.status = 2, .output = "mount: busy\n"});
  Status st = p.SetInfo({.name = "SDp1", .mounted = true});
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Is(ErrBadRequest));
  EXPECT_EQ(st.error().message(),
            "failed to set mount for SDp1: failed to configure QUBT interface: exit status 2, log: mount: busy\n");
}

TEST(PartitionTest, RequestRecord) {
  auto r = Info::FromJson(nlohmann::json::parse(R"({"name": "SDp1", "MOUNTED": true, "usage": {"total": "x"}})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->mounted, true);
  EXPECT_EQ(Info::FromJson(nlohmann::json::parse(R"({"mounted": null})"))->mounted, std::nullopt);
  auto bad = Info::FromJson(nlohmann::json::parse(R"({"mounted": "yes"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot read a text into field Info.mounted (a true/false value)");
}

}  // namespace
}  // namespace orvel::edge::osi::partition
