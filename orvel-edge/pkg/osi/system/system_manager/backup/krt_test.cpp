/*
 * Exercises reading a backup's info text, matching an archive's model to the device, preparing a
 * download and refusing partitions, along paths that end before the system-management tool would
 * run. Lambdas stand in for the partition back-end and a fixed device for the identity, so each
 * test chooses what the provider sees. Model checks read archives from a scratch file through a
 * descriptor. The download test changes one directory step by step, so each expectation depends on
 * the files left by the steps before it.
 */
#include "orvel-edge/pkg/osi/system/system_manager/backup/krt.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "common/unique_fd.h"
#include "orvel-edge/internal/cmdutils/cmdutils.h"
#include "common/tar/archive_testutil.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::backup {
namespace {

namespace fs = std::filesystem;
using tar::testutil::ArchiveBuilder;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;

TEST(BackupInfoFileTest, ParseInfoFile) {
  // A line splits at its first "=", so "A=2=3" gives key "A" and value "2=3", which replaces the
  // earlier "1". The empty key is kept, and "LAST=x" counts although no newline ends it.
  auto v = parseInfoFile("# a comment\r\n  MODEL_NAME = KRT3 rev\t\r\nno equals here\n\nA=1\nA=2=3\n=empty key\nLAST=x");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (std::map<std::string, std::string>{{"", "empty key"}, {"A", "2=3"}, {"LAST", "x"},
                                                    {"MODEL_NAME", "KRT3 rev"}}));
  // The limit is reached at exactly 65536 characters, newline not counted; 65535 would still pass.
  // The pair already read from "A=1" is lost, as the call returns the error alone.
  auto longline = parseInfoFile("A=1\n" + std::string(64 * 1024, 'x') + "\n");
  ASSERT_FALSE(longline);
  EXPECT_EQ(longline.error().message(), "failed to scan info file: bufio.Scanner: token too long");
}

class FixedDevice final : public deviceinfo::Provider {
 public:
  explicit FixedDevice(std::string model) : model_(std::move(model)) {}
  Result<deviceinfo::Info> GetInfo() const override {
    deviceinfo::Info info;
    info.modelName = model_;
    return info;
  }

 private:
  std::string model_;
};

TEST(BackupInfoFileTest, TheArchivesModelMustBeTheDevices) {
  orvel::testutil::ScratchDir dir;
  // Only the first words are compared: " KRT3-A  rev2" and "KRT3-A extra words" both reduce to
  // "KRT3-A". Entry names must match in full, so "sub/info" is passed over until the archive ends.
  // The 2 MiB info entry exceeds the 1048576-byte cap and fails before parsing.
  struct Case {
    std::string archive;
    std::string device;
    std::string error;  // empty: accepted
  } cases[] = {
      {ArchiveBuilder(true).File("./info", "MODEL_NAME=KRT3-A extra words\n").Finish(), "KRT3-A", ""},
      {ArchiveBuilder().File("x", "1").File("info", "MODEL_NAME=  KRT3-A\n").Finish(), " KRT3-A  rev2", ""},
      {ArchiveBuilder().File("info", "MODEL_NAME=KRT3-B\n").Finish(), "KRT3-A",
       "model name mismatch: backup is for 'KRT3-B', but current device is 'KRT3-A'"},
      {ArchiveBuilder().File("sub/info", "MODEL_NAME=KRT3-A\n").Finish(), "KRT3-A",
       "info file not found in backup archive"},
      {ArchiveBuilder().File("info", "TYPE=hot\n").Finish(), "KRT3-A", "MODEL_NAME not found in info file"},
      {ArchiveBuilder().File("info", std::string(2 << 20, '#')).Finish(), "KRT3-A",
       "failed to read info file: entry larger than 1048576 bytes"},
      {std::string(1024, 'z'), "KRT3-A", ""},  // any reader error: checked below
      {"", "KRT3-A", "failed to check gzip format: EOF"},
  };
  for (const Case& c : cases) {
    orvel::testutil::WriteFile(dir / "a", c.archive);
    // Opened anew for each case because the check does not rewind its input: reading has to begin
    // at offset 0.
    UniqueFd fd(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
    Status st = extractAndValidateInfoFile(fd.get(), FixedDevice(c.device));
    // This case has an empty error field too, so it must be picked out before the branch that
    // takes empty as accepted.
    if (c.archive == std::string(1024, 'z')) {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to read tar header: "));
    } else if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(BackupDownloadTest, OnlyRegularFilesGoIntoTheArchive) {
  SimDevice dev;
  KRTProvider p([](const std::string&) { return Result<PartitionMount>(PartitionMount{true, "/media/SD"}); });
  const std::string dir = dev.Path("/media/SD");
  fs::create_directories(dir);
  // Archives are looked for before the info file, so an empty directory reports the missing
  // archives.
  auto files = p.PrepareDownload("SD");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "no backup files found in " + dir);

  // A link at an archive's name is not followed (it could point anywhere).
  fs::create_symlink("/etc/hostname", dir + "/backup.tar");
  // Two regular archives get past the listing, which drops the link and "other"; the failure now
  // comes from the info check.
  dev.WriteFile("/media/SD/backup.tar.gz", "gz");
  dev.WriteFile("/media/SD/backup.tar.1", "one");
  dev.WriteFile("/media/SD/other", "x");
  files = p.PrepareDownload("SD");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "backup info file " + dir + "/info does not exist: stat " + dir +
                                         "/info: no such file or directory");
  // lstat succeeds on the link itself, so the refusal comes from the file type and not from a
  // failed stat.
  fs::create_symlink("/etc/hostname", dir + "/info");
  files = p.PrepareDownload("SD");
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(),
            "backup info file " + dir + "/info does not exist: stat " + dir + "/info: not a regular file");

  // Removes the link, not its target, so that the next write creates a regular file in its place.
  fs::remove(dir + "/info");
  dev.WriteFile("/media/SD/info", "MODEL_NAME=x\n");
  files = p.PrepareDownload("SD");
  ASSERT_TRUE(files) << files.error().message();
  std::string tar;
  ASSERT_TRUE(p.Download(
      [&tar](std::string_view d) -> Status {
        tar.append(d);
        return {};
      },
      *files));
  EXPECT_EQ(files->size, tar.size());  // known before the first byte
  dev.WriteFile("/out.tar", tar);
  // The archives come in name order, "1" before "g", although they were written the other way
  // round; info follows because it is appended after them.
  auto listed = cmdutils::ExecWithTimeout(10, {"tar", "-tf", dev.Path("/out.tar")});
  EXPECT_EQ(listed.output, "backup.tar.1\nbackup.tar.gz\ninfo\n");
}

TEST(BackupPartitionTest, MountPointRefusals) {
  // The lookup's own error text is replaced by the partition-not-found message. The system disk is
  // recognised by a plain text prefix, so "/boot_devicex/y" is refused as well.
  struct Case {
    Result<PartitionMount> found;
    std::string error;
    Error is;
  } cases[] = {
      {Fail(Error::New("failed to get interface SD: exit status 1")), "partition not found for SD",
       ErrPartitionNotFound},
      {PartitionMount{false, "/media/SD"}, "partition not mounted for SD", ErrPartitionNotMounted},
      {PartitionMount{true, "/boot_device"}, "partition not allowed for SD (system disk)", ErrPartitionNotAllowed},
      {PartitionMount{true, "/boot_devicex/y"}, "partition not allowed for SD (system disk)",
       ErrPartitionNotAllowed},
  };
  for (const Case& c : cases) {
    KRTProvider p([&c](const std::string&) { return c.found; });
    auto m = p.getMountpoint("SD");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.error);
    EXPECT_TRUE(m.error().Is(c.is));
    // The tasks fail with it too, before the tool runs.
    auto out = p.Restore(Context(), std::string("SD"));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), c.error);
  }
  // This lookup aborts the process if called, which proves that an empty partition name returns
  // before the lookup and that the userdata checks come ahead of it.
  KRTProvider p([](const std::string&) -> Result<PartitionMount> { std::abort(); });
  auto none = p.getMountpoint("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_EQ(p.Delete(Context(), {}).error->message(), "userdata is nil");
  EXPECT_EQ(p.Delete(Context(), 3).error->message(), "userdata is not of type string");
  EXPECT_EQ(p.Create(Context(), std::string("x")).error->message(), "userdata is not of type BackupReq");
}

}  // namespace
}  // namespace orvel::edge::osi::backup
