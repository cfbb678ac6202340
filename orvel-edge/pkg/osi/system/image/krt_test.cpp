/*
 * Checks the image provider against a simulated device and a scratch directory that plays the
 * upload spool. The fixture's lookup answers every name with the same mount point, so the write
 * and boot manager tests never meet a refusal; the refusal test builds providers with lookups of
 * its own. Written files are read back below the device's root, and the boot manager's steps are
 * judged by the recorded command lines.
 */
#include "orvel-edge/pkg/osi/system/image/krt.h"

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/testing.h"
#include "platform/testing/sim_device.h"

namespace orvel::edge::osi::image {
namespace {

namespace fs = std::filesystem;
using platform::testutil::SimDevice;
using ::testing::ElementsAre;

// GoogleTest builds a new fixture for each test, so files, faults and recorded calls do not carry
// over from one to the next.
class ImageInstallTest : public ::testing::Test {
 protected:
  // The provider creates files but no directories, so the mount point has to exist beforehand.
  void SetUp() override { fs::create_directories(dev_.Path("/media/SDp1")); }

  // Spools the content under the same name that the part will get on the partition.
  ImagePart Part(const std::string& stored, const std::string& content) {
    const std::string path = scratch_ / stored;
    orvel::testutil::WriteFile(path, content);
    return {.filename = stored, .size = content.size(), .path = path};
  }

  orvel::testutil::ScratchDir scratch_{"image-test"};
  SimDevice dev_;
  KRTProvider p_{[](const std::string&) { return Result<PartitionMount>(PartitionMount{true, "/media/SDp1"}); }};
};

TEST_F(ImageInstallTest, WritesThePartsImageFirstAndReplacesRegularFiles) {
  // The old content has 32 bytes and the new one 3: if the file were not truncated, 29 old bytes
  // would follow "bin".
  dev_.WriteFile("/media/SDp1/s.bin", "an old and longer integrity file");
  ImageSet set{.Image = Part("s.img", "image"), .Binary = Part("s.bin", "bin"), .Signed = Part("s.signed", "sig")};
  ASSERT_TRUE(p_.Upload(set, "SDp1"));
  EXPECT_EQ(dev_.ReadFile("/media/SDp1/s.img"), "image");
  EXPECT_EQ(dev_.ReadFile("/media/SDp1/s.bin"), "bin");
  EXPECT_EQ(dev_.ReadFile("/media/SDp1/s.signed"), "sig");

  // The first failure ends the writes; what was written stays.
  fs::create_directories(dev_.Path("/media/SDp1/t.bin"));
  set = {.Image = Part("t.img", "image"), .Binary = Part("t.bin", "bin"), .Signed = Part("t.signed", "sig")};
  Status st = p_.Upload(set, "SDp1");
  ASSERT_FALSE(st);
  // Opening a directory for writing fails in open itself, so the message carries the system's text
  // and not "not a regular file".
  EXPECT_EQ(st.error().message(),
            "failed to create binary file: open " + dev_.Path("/media/SDp1/t.bin") + ": is a directory");
  EXPECT_EQ(dev_.ReadFile("/media/SDp1/t.img"), "image");
  EXPECT_FALSE(fs::exists(dev_.Path("/media/SDp1/t.signed")));

  // The source is opened before the target, so a missing spooled file is reported as a failure to
  // open, not to create.
  set = {.Image = ImagePart{.filename = "u.img", .size = 0, .path = scratch_ / "gone"}};
  st = p_.Upload(set, "SDp1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to open image file: open " + scratch_ / "gone" + ": no such file or directory");
}

TEST_F(ImageInstallTest, NothingIsWrittenThroughALinkOrIntoAPipe) {
  orvel::testutil::WriteFile(scratch_ / "victim", "untouched");
  fs::create_symlink(scratch_ / "victim", dev_.Path("/media/SDp1/l.img"));
  Status st = p_.Upload({.Image = Part("l.img", "evil")}, "SDp1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create image file: open " + dev_.Path("/media/SDp1/l.img") +
                                      ": too many levels of symbolic links");
  // The error alone would not prove the refusal came in time; the target's content shows that it
  // was neither truncated nor written.
  EXPECT_EQ(orvel::testutil::ReadFile(scratch_ / "victim"), "untouched");

  // Unlike the link, a pipe gets past open and is caught by the file type check, hence the
  // different message below.
  ASSERT_EQ(::mkfifo(dev_.Path("/media/SDp1/p.img").c_str(), 0644), 0);
  st = p_.Upload({.Image = Part("p.img", "x")}, "SDp1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to create image file: open " + dev_.Path("/media/SDp1/p.img") + ": not a regular file");
}

TEST_F(ImageInstallTest, TheBootManagersTwoSteps) {
  EXPECT_EQ(DeviceName("disk1_p1"), "disk1");
  EXPECT_EQ(DeviceName("mmcblk2p1"), "mmcblk2p1");
  // A name that is nothing but the suffix leaves an empty device name.
  EXPECT_EQ(DeviceName("_p1"), "");
  const ImageSet set{.Image = Part("orvel-edge-20250305T140307Z-system.img", "i")};

  ASSERT_TRUE(p_.Install(set, "disk1_p1"));
  // A failing reset goes on; a failing install is the answer.
  dev_.SetFault("ov-boot-mgmt", "image_auto_install -r", {.status = 1, .output = "nothing to reset\n"});
  ASSERT_TRUE(p_.Install(set, "SDp1"));
  // The reset fault is still set, so both steps fail now; status 2 in the message shows that the
  // install's error is returned, not the reset's 1.
  dev_.SetFault("ov-boot-mgmt", "image_auto_install -d", {.status = 2, .output = "no such device\n"});
  Status st = p_.Install(set, "SDp1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "auto install execution failed: exit status 2, log: no such device\n");
  const std::string install = "ov-boot-mgmt image_auto_install -d ";
  // Three installs make six calls, each reset ahead of its set-up even when it fails. The first
  // install was asked for "disk1_p1" and passes "disk1".
  EXPECT_THAT(dev_.Calls(), ElementsAre("ov-boot-mgmt image_auto_install -r",
                                        install + "disk1 -f orvel-edge-20250305T140307Z-system.img",
                                        "ov-boot-mgmt image_auto_install -r",
                                        install + "SDp1 -f orvel-edge-20250305T140307Z-system.img",
                                        "ov-boot-mgmt image_auto_install -r",
                                        install + "SDp1 -f orvel-edge-20250305T140307Z-system.img"));
}

TEST_F(ImageInstallTest, PartitionRefusals) {
  // One case for each refusal, in the order getMountpoint tests them. The lookup's "exit status 1"
  // must not show up in the first message.
  struct Case {
    Result<PartitionMount> found;
    std::string error;
  } cases[] = {
      {Fail(Error::New("exit status 1")), "partition not found for X"},
      {PartitionMount{false, ""}, "partition not mounted for X"},
      {PartitionMount{true, "/boot_device/p4"}, "partition not allowed for X (system disk)"},
  };
  for (const Case& c : cases) {
    // The lookup refers to the case instead of copying it, which holds because the provider ends
    // with the loop's pass.
    KRTProvider p([&c](const std::string&) { return c.found; });
    Status st = p.Upload({.Image = Part("x.img", "x")}, "X");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace orvel::edge::osi::image
